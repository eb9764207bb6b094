// `caps`: the capabilities the device library sees for a HID report
// descriptor (a file, or a node's sysfs report_descriptor): per top-level
// collection its usage and its input, output and feature report lengths,
// report id byte included.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "subcommands.h"
#include "cli_messages.h"
#include "cli_words.h"
#include "exit_codes.h"
#include "common/hid_descriptor.h"

namespace kez::cli {
namespace {

// The class descriptor gives a report descriptor's length in 16 bits.
constexpr std::size_t kMaxDescriptorBytes = 0xFFFF;

int RunCaps(const std::string& file) {
  // Read to the end rather than by size: sysfs reports a fixed size for
  // report_descriptor whatever the descriptor's length.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    SayError(Say({"{1}: cannot be opened", "{1}：无法打开"}, {file}));
    return kExitInputRefused;
  }
  std::vector<std::uint8_t> bytes;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > kMaxDescriptorBytes) {
      SayError(Say({"{1}: longer than {2} bytes, not a report descriptor",
                    "{1}：超过 {2} 字节，不是报告描述符"},
                   {file, std::to_string(kMaxDescriptorBytes)}));
      return kExitInputRefused;
    }
  }
  if (in.bad()) {
    SayError(Say({"{1}: cannot be read", "{1}：无法读取"}, {file}));
    return kExitInputRefused;
  }
  const auto info = iap::ParseHidReportDescriptor(bytes);
  if (!info) {
    SayError(Say({"{1}: not a well-formed HID report descriptor ({2} bytes)",
                  "{1}：不是格式正确的 HID 报告描述符（{2} 字节）"},
                 {file, std::to_string(bytes.size())}));
    return kExitInputRefused;
  }
  std::size_t index = 0;
  for (const auto& caps : info->collections) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "collection %zu: usage page 0x%04X usage 0x%04X input %u output %u feature %u\n",
                  ++index, caps.usagePage, caps.usage, caps.inputLength, caps.outputLength,
                  caps.featureLength);
    std::cout << line;
  }
  return 0;
}

}  // namespace

void RegisterCapsCommand(CLI::App& app, int& exitCode) {
  auto file = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "caps", "Show the report lengths of each top-level collection of a HID report descriptor");
  command
      ->add_option(
          "file", *file,
          "report descriptor file, e.g. /sys/class/hidraw/hidraw0/device/report_descriptor")
      ->required();
  command->callback([file, &exitCode] { exitCode = RunCaps(*file); });
}

}  // namespace kez::cli
