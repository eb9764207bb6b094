/*
 * Builds one package resource in a straight line: parse the JSON description, find and read the
 * image, try the HEX converter on it where that applies, build the resource in memory and write it
 * last. A step that refuses its input ends the run through Fail, so the output is not touched
 * until the earlier steps have passed. AddPackOptions ties the command line to a PackOptions, and
 * RegisterPackCommand hands that same object to RunPack from the subcommand's callback.
 */
#include "cmd_pack.h"

#include <iostream>
#include <memory>
#include <vector>

#include "subcommands.h"
#include "cli_messages.h"
#include "cli_words.h"
#include "exit_codes.h"
#include "file_io.h"
#include "hex_words.h"
#include "hex_to_bin.h"
#include "package_description.h"
#include "packer.h"

namespace kez::cli {
namespace {

int Fail(const std::string& message) {
  SayError(message);
  return kExitInputRefused;
}

}  // namespace

void AddPackOptions(CLI::App& command, PackOptions& options) {
  command
      .add_option("description", options.description,
                  "JSON description of the package header ('-': standard input)")
      ->required();
  command
      .add_option("-o,--output", options.output, "resource file to write ('-': standard output)")
      ->required();
  command.add_option("--image", options.image,
                     "image file to pack instead of the one the description names ('-': "
                     "standard input)");
  command.add_flag("--no-hex-check", options.skipHexCheck,
                   "pack a HEX image even when the converter would refuse it");
}

int RunPack(const PackOptions& options) {
  // Standard input can feed one reader: the first read would use up the stream and leave nothing
  // for the second.
  if (IsStandardStream(options.description) && IsStandardStream(options.image))
    return Fail(Say({"the description and the image cannot both come from standard input",
                     "描述和映像不能都来自标准输入"}));
  const std::string descriptionName = DisplayName(options.description, false);
  PackageDescription description;
  std::string error;
  try {
    // Descriptions are a few hundred bytes; 1 MiB is far beyond any real one.
    const auto text = ReadWholeFile(options.description, 1 << 20, error);
    if (!text) return Fail(error);
    // The view borrows text's buffer, which is gone when this try block ends.
    description = ParseDescription(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  } catch (const DescriptionError& e) {
    return Fail(descriptionName + ": " + e.what());
  }

  const std::filesystem::path imagePath =
      options.image.empty() ? ImagePathOf(description, PathFromUtf8(options.description))
                            : PathFromUtf8(options.image);
  // An image named by a description read from standard input is found
  // from the current folder.
  const auto image = ReadWholeFile(imagePath, kMaxImageLength, error);
  if (!image) return Fail(descriptionName + ": field \"image\": " + error);

  // HexToBin runs here for its verdict alone: workArea, end and lowest are dropped afterwards, and
  // BuildResource gets the image as it was read, not the converted bytes. A binary image has no
  // HEX text to check.
  if (description.imageFormat != kImageFormatBinary && !options.skipHexCheck) {
    // Catch an image the devices' converter would refuse now, not at upgrade time.
    std::vector<std::uint8_t> workArea(kHexWorkAreaSize);
    std::uint32_t end = 0;
    std::uint32_t lowest = 0;
    if (!HexToBin(image->data(), static_cast<std::uint32_t>(image->size()), workArea.data(), end,
                  lowest)) {
      // HexToBin answers only yes or no, so HexRefusal goes over the same bytes to put the reason
      // into words.
      return Fail(descriptionName + ": field \"image\": " + DisplayName(imagePath, false) + ": " +
                  HexRefusal(image->data(), static_cast<std::uint32_t>(image->size())));
    }
  }

  std::vector<std::uint8_t> resource;
  try {
    resource = BuildResource(description, *image);
  } catch (const DescriptionError& e) {
    return Fail(descriptionName + ": " + e.what());
  }
  if (!WriteFileAtomically(options.output, resource, error)) return Fail(error);
  // With the resource on standard output, the note goes where it cannot mix with it.
  // A note, which --quiet leaves out.
  if (Quiet()) return 0;
  std::ostream& note = IsStandardStream(options.output) ? std::cerr : std::cout;
  // The count is the length of the image as read, not of the resource written.
  note << Say({"packed {1} (image {2} bytes)", "已打包 {1}（映像 {2} 字节）"},
              {DisplayName(options.output, true), std::to_string(image->size())})
       << "\n";
  return 0;
}

// CLI11 keeps references to the option fields and fills them while parsing, after this function
// has returned. The callback's copy of the shared_ptr keeps them alive until then; exitCode is
// held by reference and must outlive the parse too.
void RegisterPackCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<PackOptions>();
  CLI::App* command =
      app.add_subcommand("pack", "Build a scrambled package resource from a JSON description");
  AddPackOptions(*command, *options);
  command->callback([options, &exitCode] { exitCode = RunPack(*options); });
}

}  // namespace kez::cli
