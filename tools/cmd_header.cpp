// `inspect`: unscramble a package resource (a file, or one embedded in this
// program) and print its header fields by name.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "package/hex_to_bin.h"
#include "package/package_header.h"
#include "package/resources.h"
#include "package/unscramble.h"

namespace kez::cli {
namespace {

// Takes one package from a file or from the embedded resources and prints its decoded header to
// standard output. RegisterInspectCommand fills these options during parsing, and its callback
// hands them to RunInspect, where a non-empty file name wins over embeddedId. Both sources end up
// in the same zero-filled buffer, which is unscrambled in place before the header is read and its
// Magic tested. Only after that test does PrintHeader run, printing the fields first and then what
// the image itself shows.
struct InspectOptions {
  std::string file;
  int embeddedId = 0;
};

// The digit count is a minimum width, padded with zeros: Hex(5, 2) gives 0x05, while Hex(0x123, 2)
// still gives 0x123 in full.
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// The space goes before each byte except the first, so AB and 56 become "AB 56" with no trailing
// blank. A space, two digits and the terminator fill the four chars of pair exactly. A count of
// zero gives an empty string.
std::string Bytes(const std::uint8_t* data, std::size_t count) {
  std::string text;
  char pair[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", data[i]);
    text += pair;
  }
  return text;
}

// Bits outside the three tested here add no name, so a value with only such bits reads "none";
// PrintHeader prints the raw hex beside the names so they still show.
std::string TargetNames(std::uint8_t targets) {
  std::string names;
  const auto add = [&](std::uint8_t bit, const char* name) {
    if (!(targets & bit)) return;
    names += names.empty() ? "" : ", ";
    names += name;
  };
  add(kTargetDongleBit, "dongle");
  add(kTargetKeyboardABit, "keyboard A");
  add(kTargetKeyboardBBit, "keyboard B");
  return names.empty() ? "none" : names;
}

// The width 17 is the length of "DescriptorLength:", the longest label used here; a longer label
// would push its value out of the column.
void PrintField(const char* name, const std::string& value) {
  std::printf("%-17s %s\n", name, value.c_str());
}

void PrintHeader(const PackageHeader& h, std::span<const std::uint8_t> package) {
  const PackageSettings& s = h.settings;
  PrintField("Magic:", Bytes(h.magic.data(), h.magic.size()));
  PrintField("Language:", std::to_string(h.language) + (h.language ? " (Chinese)" : " (English)"));
  PrintField("Targets:", Hex(h.targets, 2) + " (" + TargetNames(h.targets) + ")");
  PrintField("ImageFormat:", std::to_string(h.imageFormat) +
                                 (h.IsBinaryImage() ? " (binary)" : " (Intel HEX text)"));
  PrintField("StartAddress:", Hex(h.startAddress, 4));
  PrintField("ImageLength:", std::to_string(h.imageLength));
  PrintField("ChipType:", Hex(s.ChipType, 2));
  PrintField("PrimaryVid:", Hex(s.PrimaryVid, 4));
  PrintField("PrimaryPid:", Hex(s.PrimaryPid, 4));
  PrintField("SecondaryVid:", Hex(s.SecondaryVid, 4));
  PrintField("SecondaryPid:", Hex(s.SecondaryPid, 4));
  PrintField("SetDescriptor:", std::to_string(s.SetDescriptor));
  PrintField("SetIds:", std::to_string(s.SetIds));
  PrintField("NewVid:", Hex(s.NewVid, 4));
  PrintField("NewPid:", Hex(s.NewPid, 4));
  PrintField("DescriptorLength:", std::to_string(s.DescriptorLength));
  PrintField("Descriptor:", Bytes(s.Descriptor.data(), s.Descriptor.size()));

  const std::span<const std::uint8_t> image = ImageDataOf(package);
  // An overlong ImageLength only adds a line; the steps below go by image.size().
  if (image.size() < h.imageLength)
    PrintField("Image:", "ImageLength runs past the package (" + std::to_string(image.size()) +
                             " bytes present)");
  if (h.IsBinaryImage()) {
    // A binary image is already flat, so its identification byte is read straight from offset 8,
    // which needs at least nine bytes.
    if (image.size() > 8) PrintField("Identification:", Hex(image[8], 2));
    return;
  }
  // HexToBin is given no size for its output, so the work area has to be allocated at the full
  // kHexWorkAreaSize.
  std::vector<std::uint8_t> workArea(kHexWorkAreaSize);
  std::uint32_t end = 0;
  std::uint32_t lowest = 0;
  if (!HexToBin(image.data(), static_cast<std::uint32_t>(image.size()), workArea.data(), end,
                lowest)) {
    PrintField("HexToBin:", "failed (the image would be refused)");
    return;
  }
  PrintField("HexToBin:", "LowestAddress " + Hex(lowest, 8) + ", end " + Hex(end, 8) + ", " +
                              std::to_string(end - lowest) + " bytes");
  // Offset 8 again, now counted from the lowest address. The sum is widened to 64 bits because
  // 0xFFFFFFFC + 8 would wrap to 4 in 32 bits and pass the test.
  if (static_cast<std::uint64_t>(lowest) + 8 < kHexWorkAreaSize)
    PrintField("Identification:", Hex(workArea[lowest + 8], 2));
}

int RunInspect(const InspectOptions& options) {
  std::vector<std::uint8_t> package(kImageBufferSize, 0);
  std::string source;
  if (!options.file.empty()) {
    source = options.file;
    std::string error;
    // The limit equals the size of package, which the unchecked copy below relies on.
    const auto bytes = ReadWholeFile(options.file, kImageBufferSize, error);
    if (!bytes) {
      std::cerr << "inspect: error: " << error << "\n";
      return 1;
    }
    std::copy(bytes->begin(), bytes->end(), package.begin());
  } else {
    source = "embedded resource " + std::to_string(options.embeddedId);
    const auto resource = EmbeddedResources().Find(options.embeddedId);
    // An oversized resource is refused like an absent one, since std::copy would write past the
    // end of package.
    if (!resource || resource->size() > kImageBufferSize) {
      std::cerr << "inspect: error: there is no " << source << " (151, 152 or 153)\n";
      return 1;
    }
    std::copy(resource->begin(), resource->end(), package.begin());
  }

  Unscramble(package);
  // The result is dereferenced untested: package holds kImageBufferSize bytes however short the
  // input was, and this relies on that being enough for a header.
  const PackageHeader h = *ReadHeader(package);
  if (!h.HasMagic()) {
    std::cerr << "inspect: error: " << source << ": bad Magic " << Bytes(h.magic.data(), 4)
              << " after unscrambling (expected AB 56 CE 58): not a package, or scrambled with "
                 "another key\n";
    return 1;
  }
  std::printf("%s\n", source.c_str());
  PrintHeader(h, package);
  return 0;
}

}  // namespace

void RegisterInspectCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<InspectOptions>();
  CLI::App* command =
      app.add_subcommand("inspect", "Unscramble a package resource and print its header");
  CLI::Option* file = command->add_option("file", options->file, "resource file to inspect");
  CLI::Option* embedded = command->add_option(
      "--embedded", options->embeddedId, "inspect the resource with this id built into the program");
  embedded->check(CLI::IsMember({kPackageResourceId, kKeyboardAResourceId, kKeyboardBResourceId}));
  file->excludes(embedded);
  // Exactly one option must be given, so the parser turns away a bare inspect, and RunInspect can
  // tell the source by whether file is empty.
  command->require_option(1);
  command->callback([options, &exitCode] { exitCode = RunInspect(*options); });
}

}  // namespace kez::cli
