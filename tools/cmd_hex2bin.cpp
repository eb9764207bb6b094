// `hex2bin`: Intel HEX text -> the flat image the devices receive, exactly as
// the upgrade converts it (the bytes from LowestAddress up to end).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_words.h"
#include "subcommands.h"
#include "hex_words.h"
#include "exit_codes.h"
#include "file_io.h"
#include "hex_to_bin.h"

namespace kez::cli {
namespace {

struct Hex2BinOptions {
  std::string input;
  std::string output;
};

int RunHex2Bin(const Hex2BinOptions& options) {
  std::string error;
  const auto text = ReadWholeFile(options.input, kHexWorkAreaSize, error);
  if (!text) {
    std::cerr << "hex2bin: " << Say({"error: {1}", "错误：{1}"}, {error}) << "\n";
    return kExitInputRefused;
  }
  std::vector<std::uint8_t> workArea(kHexWorkAreaSize);
  std::uint32_t end = 0;
  std::uint32_t lowest = 0;
  if (!HexToBin(text->data(), static_cast<std::uint32_t>(text->size()), workArea.data(), end,
                lowest) ||
      end < lowest) {
    std::string why = HexRefusal(text->data(), static_cast<std::uint32_t>(text->size()));
    if (why.empty()) why = Say({"its lowest address lies past its end", "最低地址在末尾之后"});
    std::cerr << "hex2bin: "
              << Say({"error: {1}: {2}", "错误：{1}：{2}"},
                     {DisplayName(options.input, false), why})
              << "\n";
    return kExitInputRefused;
  }
  const std::span<const std::uint8_t> image(workArea.data() + lowest, end - lowest);
  if (!WriteFileAtomically(options.output, image, error)) {
    std::cerr << "hex2bin: " << Say({"error: {1}", "错误：{1}"}, {error}) << "\n";
    return kExitInputRefused;
  }
  return 0;
}

}  // namespace

void RegisterHex2BinCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<Hex2BinOptions>();
  CLI::App* command =
      app.add_subcommand("hex2bin", "Convert Intel HEX text to the flat image sent to a device");
  command->add_option("input", options->input, "Intel HEX file ('-': standard input)")->required();
  command->add_option("output", options->output, "binary file to write ('-': standard output)")
      ->required();
  command->callback([options, &exitCode] { exitCode = RunHex2Bin(*options); });
}

}  // namespace kez::cli
