// `inspect`, the package report: unscramble a package resource (a file, or one embedded in this
// program) and print its header fields by name, and whether an upgrade would
// refuse it (exit status 4 then).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bus_listing.h"
#include "cli_messages.h"
#include "reasons.h"
#include "cli_words.h"
#include "subcommands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "firmware_source.h"
#include "package_refusals.h"
#include "text_safety.h"
#include "hex_to_bin.h"
#include "package_header.h"
#include "resources.h"
#include "unscramble.h"
#include "targets.h"
#include "upgrade_target.h"

namespace kez::cli {
namespace {

struct InspectOptions {
  std::string file;
  // 0 stands for not given; the command's callback tests for it, and RunInspect likewise uses
  // resource id 0 for a plain file.
  int embeddedId = 0;
  bool json = false;
};

// digits is a minimum width, padded with zeros: Hex(0x5A, 4) gives 0x005A, while a larger value is
// printed in full. With a 32-bit value and the widths used here, at most 8, the text needs 11
// bytes with its terminator, so it fits the buffer.
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// Walks the targets in selector order and joins the labels of those whose packageBit is set. Bits
// that belong to no known target are passed over, so a value made up of such bits alone also reads
// as "none".
std::string TargetNames(std::uint8_t targets) {
  std::string names;
  const auto add = [&](std::uint8_t bit, const char* name) {
    if (!(targets & bit)) return;
    names += names.empty() ? "" : ", ";
    names += name;
  };
  for (const TargetInfo* target : TargetsBySelector()) add(target->packageBit, target->label);
  return names.empty() ? "none" : names;
}

// The resources a program carries: one per target, in id order.
std::vector<int> EmbeddedIds() {
  std::vector<int> ids;
  for (const TargetInfo* target : TargetsBySelector()) ids.push_back(target->resourceId);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// "151, 152 or 153"
std::string EmbeddedIdsText() {
  // The separator goes before each id, and i == 0 is tested first, so a single id stands alone.
  // With three ids, i = 1 gets a comma and i = 2 gets " or ", because 2 + 1 equals the size; two
  // ids are joined by " or " alone.
  const std::vector<int> ids = EmbeddedIds();
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i)
    text += (i == 0 ? "" : i + 1 == ids.size() ? " or " : ", ") + std::to_string(ids[i]);
  return text;
}

// Names are padded to 17 characters, the length of "DescriptorLength:", the longest label
// PrintText uses; a longer one would push its value out of the column.
void PrintField(const char* name, const std::string& value) {
  std::printf("%-17s %s\n", name, value.c_str());
}

// What inspect found out about one package, for both forms of output.
struct Inspection : ResourceExamination {
  std::string source;
  std::uintmax_t size = 0;  // bytes of the file or resource, before padding
};

// package is the whole padded buffer, so its length says nothing about the input; size carries the
// real length. The assignment through the base class fills just the ResourceExamination part, and
// the fields added by Inspection are set after it.
Inspection Examine(std::string source, std::uintmax_t size, std::span<const std::uint8_t> package,
                   bool asPackage) {
  Inspection in;
  static_cast<ResourceExamination&>(in) = ExamineResource(package, size, asPackage);
  in.source = std::move(source);
  in.size = size;
  return in;
}

void PrintText(const Inspection& in) {
  const PackageHeader& h = in.header;
  const PackageSettings& s = h.settings;
  std::printf("%s\n", PrintableText(in.source).c_str());
  PrintField("Magic:", HexBytes(h.magic.data(), h.magic.size()));
  if (!h.HasMagic()) return;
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
  PrintField("Descriptor:", HexBytes(s.Descriptor.data(), s.Descriptor.size()));
  PrintField("Size:", std::to_string(in.size) + " bytes");
  // end is one past the last byte, so the length is a plain difference: lowest 0x0000 and end
  // 0x1000 give 4096 bytes. When no conversion was tried, neither HexToBin line appears.
  if (in.hexTried && in.hexOk)
    PrintField("HexToBin:", "LowestAddress " + Hex(in.lowest, 8) + ", end " + Hex(in.end, 8) +
                                ", " + std::to_string(in.end - in.lowest) + " bytes");
  if (in.hexTried && !in.hexOk) PrintField("HexToBin:", "failed");
  if (in.identification) PrintField("Identification:", Hex(*in.identification, 2));
}

// ordered_json keeps keys in the order they are added here, so the order of these statements is
// the order of the printed document. The caller adds the "bundle" key afterwards.
nlohmann::ordered_json ToJson(const Inspection& in) {
  const PackageHeader& h = in.header;
  const PackageSettings& s = h.settings;
  nlohmann::ordered_json j;
  j["source"] = PrintableText(in.source);
  j["size"] = in.size;
  j["magic"] = {h.magic[0], h.magic[1], h.magic[2], h.magic[3]};
  j["magic_ok"] = h.HasMagic();
  j["language"] = h.language;
  j["targets"] = h.targets;
  // One boolean per known target, keyed by its name, so readers need not decode the "targets" bit
  // mask themselves.
  for (const TargetInfo* target : TargetsBySelector())
    j[target->name] = (h.targets & target->packageBit) != 0;
  j["image_format"] = h.imageFormat;
  j["start_address"] = h.startAddress;
  j["image_length"] = h.imageLength;
  j["chip_type"] = s.ChipType;
  j["primary"] = IdPairJson(s.PrimaryVid, s.PrimaryPid);
  j["secondary"] = IdPairJson(s.SecondaryVid, s.SecondaryPid);
  j["set_descriptor"] = s.SetDescriptor;
  j["set_ids"] = s.SetIds;
  j["new_ids"] = IdPairJson(s.NewVid, s.NewPid);
  j["descriptor_length"] = s.DescriptorLength;
  j["descriptor"] = s.Descriptor;
  if (in.hexTried && in.hexOk) {
    j["hex"] = {{"lowest_address", in.lowest}, {"end", in.end}, {"length", in.end - in.lowest}};
  } else {
    // null covers both a conversion that was not tried and one that failed.
    j["hex"] = nullptr;
  }
  // A default-constructed JSON value is null. Both arms are spelled as ordered_json because the
  // conditional needs one common type.
  j["identification"] =
      in.identification ? nlohmann::ordered_json(*in.identification) : nlohmann::ordered_json();
  j["refused"] = !in.refusals.empty();
  j["problems"] = in.refusals;
  // Must agree with what RunInspect returns at its end, which makes the same choice from the same
  // list.
  j["exit_status"] = in.refusals.empty() ? kExitOk : kExitInputRefused;
  // "reason" and "message" exist only in a refused document; the message carries the first
  // refusal, while "problems" lists them all.
  if (!in.refusals.empty()) {
    j["reason"] = reason::kInput;
    j["message"] = PrintableText(in.source) + ": " + in.refusals.front();
  }
  return j;
}

// The --json document of a file that inspect refuses: the first problem as
// the message, and what an untrusted bundle claims when there is such a claim.
void PrintRefusal(const std::string& source, const std::string& error, const char* reasonWord,
                  std::optional<nlohmann::ordered_json> bundle = std::nullopt) {
  nlohmann::ordered_json doc;
  doc["source"] = PrintableText(source);
  if (bundle) doc["bundle"] = std::move(*bundle);
  doc["refused"] = true;
  // The braces make an array of one, so "problems" has the same shape here as in ToJson.
  doc["problems"] = {PrintableText(error)};
  doc["exit_status"] = kExitInputRefused;
  doc["reason"] = reasonWord;
  doc["message"] = PrintableText(error);
  std::cout << doc.dump(2) << "\n";
}

// Both sources, a file or an embedded resource, end up in one zero-filled buffer of fixed size,
// with source, size and resourceId describing what was put there. From there the path is shared:
// unscramble, examine, print, then report each refusal. Input that cannot be loaded returns
// earlier, before anything is unscrambled.
int RunInspect(const InspectOptions& options) {
  std::vector<std::uint8_t> package(kImageBufferSize, 0);
  std::string source;
  std::uintmax_t size = 0;
  std::optional<VerifiedBundle> bundle;
  int resourceId = 0;  // 0: a file, taken for a package
  if (!options.file.empty()) {
    source = DisplayName(options.file, false);
    std::string error;
    auto file = ReadFirmwareFile(options.file, error);
    // An untrusted bundle comes back as a file with its claims attached, so it has to be caught
    // before the code below takes a present file for a usable one.
    if (file && file->untrusted) {
      // What it claims to be, marked as such: people see what they were
      // handed and why it is refused.
      if (options.json) {
        PrintRefusal(source, error, reason::kInput, UntrustedJson(*file->untrusted));
      } else {
        std::printf("%s\n%s", PrintableText(source).c_str(),
                    UntrustedSummary(*file->untrusted).c_str());
      }
      SayError(PrintableText(error));
      return kExitInputRefused;
    }
    if (!file) {
      SayError(error);
      if (options.json) {
        PrintRefusal(source, error, reason::kFile);
      }
      return kExitInputRefused;
    }
    if (file->bundle) {
      // A verified bundle: its package, or its first image when it holds none.
      bundle = std::move(file->bundle);
      const auto it = bundle->resources.count(kPackageResourceId)
                          ? bundle->resources.find(kPackageResourceId)
                          : bundle->resources.begin();
      // From here on the id is no longer 0, so the bytes are examined as a package only if this is
      // kPackageResourceId; any other image of the bundle is examined as a bare resource.
      resourceId = it->first;
      source += " (resource " + std::to_string(it->first) + ")";
      file->bytes = it->second;
    }
    const std::vector<std::uint8_t>& bytes = file->bytes;
    size = bytes.size();
    std::copy(bytes.begin(), bytes.end(), package.begin());
  } else {
    resourceId = options.embeddedId;
    source = "embedded resource " + std::to_string(options.embeddedId);
    const auto resource = EmbeddedResources().Find(options.embeddedId);
    // The size test keeps the copy below inside package.
    if (!resource || resource->size() > kImageBufferSize) {
      SayError(Say({"there is no {1} ({2})", "没有{1}（可用：{2}）"}, {source, EmbeddedIdsText()}));
      return kExitInputRefused;
    }
    size = resource->size();
    std::copy(resource->begin(), resource->end(), package.begin());
  }

  // Works in place on the whole buffer, padding included, so it must come after the copy and
  // before Examine reads the header.
  Unscramble(package);
  const Inspection in =
      Examine(source, size, package, resourceId == 0 || resourceId == kPackageResourceId);
  if (options.json) {
    nlohmann::ordered_json doc = ToJson(in);
    // The key is present in each document printed here, and null when the input was not a bundle.
    doc["bundle"] = bundle ? BundleJson(*bundle, options.file) : nlohmann::ordered_json();
    std::cout << doc.dump(2) << "\n";
  } else {
    if (bundle) std::printf("%s", BundleSummary(*bundle, options.file).c_str());
    // Without the magic there are no header fields worth naming, so the text form leaves the
    // report out and the refusals below speak for the input.
    if (in.header.HasMagic()) PrintText(in);
  }
  for (const std::string& refusal : in.refusals)
    SayError(Say({"{1}: {2}", "{1}：{2}"}, {PrintableText(in.source), refusal}));
  return in.refusals.empty() ? kExitOk : kExitInputRefused;
}

}  // namespace

void RegisterInspectCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<InspectOptions>();
  CLI::App* command =
      app.add_subcommand("inspect",
                         "Unscramble a package resource and print its header; a signed "
                         "bundle is verified first");
  CLI::Option* file = command->add_option(
      "file", options->file, "resource file or signed bundle to inspect ('-': standard input)");
  command->add_flag("--json", options->json,
                    "print one JSON document (keys in docs/json-events.md)");
  CLI::Option* embedded =
      command->add_option("--embedded", options->embeddedId,
                          "inspect the resource with this id built into the program");
  // A CLI11 check accepts by returning an empty string and refuses by returning the message. The
  // comparison is between texts, so an id must be typed just as to_string writes it: "0151" does
  // not match 151.
  embedded->type_name("ID")->check(CLI::Validator(
      [](std::string& text) -> std::string {
        const std::vector<int> ids = EmbeddedIds();
        for (int id : ids)
          if (text == std::to_string(id)) return "";
        return Say({"{1} is not a resource built into the program ({2})",
                    "程序中没有资源 {1}（可用：{2}）"},
                   {"'" + PrintableText(text) + "'", EmbeddedIdsText()});
      },
      EmbeddedIdsText()));
  // This rules out giving both sources; the callback below rules out giving neither. RunInspect
  // relies on the pair, since it looks at embeddedId only when file is empty.
  file->excludes(embedded);
  command->callback([options, &exitCode] {
    if (options->file.empty() && options->embeddedId == 0)
      throw CLI::ValidationError(
          "inspect", Say({"give a FILE or --embedded ID", "请给出文件 FILE 或 --embedded ID"}));
    exitCode = RunInspect(*options);
  });
}

}  // namespace kez::cli
