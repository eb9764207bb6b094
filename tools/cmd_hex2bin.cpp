// `hex2bin`: Intel HEX text -> the flat image the devices receive, exactly as
// the upgrade converts it (the bytes from LowestAddress up to end).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "console.h"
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
  std::string output;       // the second word
  std::string namedOutput;  // -o, --output
};

int RunHex2Bin(Hex2BinOptions options) {
  // Where the image goes: the second word or -o, never both.
  if (!options.output.empty() && !options.namedOutput.empty()) {
    SayError(Say({"the output is given twice (as a second word and with -o): give it once",
                  "输出给出了两次（第二个参数和 -o）：请只给出一次"}));
    return kExitUsage;
  }
  if (options.output.empty() && options.namedOutput.empty()) {
    SayError(Say({"give the binary file to write (or -o - for standard output)",
                  "请给出要写入的二进制文件（或用 -o - 写到标准输出）"}));
    return kExitUsage;
  }
  // Binary bytes on a terminal help no one and may upset it: standard
  // output is written when it goes elsewhere, or when -o - asks for it.
  if (options.namedOutput.empty() && IsStandardStream(options.output) && IsTerminal(stdout)) {
    SayError(
        Say({"standard output is a terminal: the image is binary; redirect it (> FILE) or "
             "give -o - to write it there all the same",
             "标准输出是终端，而映像是二进制数据：请重定向（> 文件），或用 -o - 仍写到终端"}));
    return kExitUsage;
  }
  if (options.output.empty()) options.output = options.namedOutput;
  std::string error;
  const auto text = ReadWholeFile(options.input, kHexWorkAreaSize, error);
  if (!text) {
    SayError(error);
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
    SayError(Say({"{1}: {2}", "{1}：{2}"}, {DisplayName(options.input, false), why}));
    return kExitInputRefused;
  }
  const std::span<const std::uint8_t> image(workArea.data() + lowest, end - lowest);
  if (!WriteFileAtomically(options.output, image, error)) {
    SayError(error);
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
  command->add_option("output", options->output,
                      "binary file to write ('-': standard output, when that is no terminal)");
  command->add_option("-o,--output", options->namedOutput,
                      "binary file to write, in place of OUTPUT ('-': standard output, even a "
                      "terminal)");
  command->callback([options, &exitCode] { exitCode = RunHex2Bin(*options); });
}

}  // namespace kez::cli
