#include "firmware_source.h"

#include <cstdio>
#include <iostream>

#include "cli_words.h"
#include "device_select.h"
#include "file_io.h"
#include "package_refusals.h"
#include "built_in_keys.h"
#include "key_formats.h"
#include "package_state.h"
#include "text_safety.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kez::cli {
namespace {

// A bundle whose magic was damaged: too long for any resource, or a bundle's
// header and manifest behind other first bytes. Said as such, rather than
// judged as the plain resource it cannot be.
bool DamagedBundle(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kImageBufferSize) return true;
  constexpr std::size_t kHeader = 16;
  if (bytes.size() <= kHeader) return false;
  const std::uint32_t format = ReadU32(bytes.data() + 8);
  const std::uint32_t manifestLength = ReadU32(bytes.data() + 12);
  return format > 0 && format < 256 && manifestLength > 0 && manifestLength <= kMaxManifestLength &&
         bytes.size() - kHeader > manifestLength && bytes[kHeader] == '{';
}

bool Lists(const Manifest& m, std::uint16_t vid, std::uint16_t pid) {
  for (const DevicePair& d : m.devices)
    if (d.vid == vid && d.pid == pid) return true;
  return false;
}

}  // namespace

void AddFirmwareOptions(CLI::App& cmd, FirmwareOptions& options) {
  CLI::Option* file =
      cmd.add_option("file", options.bundle, "Signed firmware bundle to upgrade with");
  CLI::Option* bundle =
      cmd.add_option("--bundle", options.bundle, "Signed firmware bundle (same as FILE)");
  file->excludes(bundle);
  for (auto [flag, target, help] :
       {std::tuple{"--package", &options.package,
                   "Unsigned package resource file (as resource 151) instead of the embedded one; "
                   "needs --allow-unsigned"},
        std::tuple{
            "--keyboard-a", &options.keyboardA,
            "Unsigned keyboard A image resource file (as resource 152); needs --allow-unsigned"},
        std::tuple{
            "--keyboard-b", &options.keyboardB,
            "Unsigned keyboard B image resource file (as resource 153); needs --allow-unsigned"}}) {
    CLI::Option* plain = cmd.add_option(flag, *target, help);
    plain->excludes(file);
    plain->excludes(bundle);
  }
  cmd.add_flag("--allow-unsigned", options.allowUnsigned,
               "Flash plain package and image files, whose origin nothing checks (a warning is "
               "printed first)");
}

const TrustStore& ProgramTrust() {
  static const TrustStore store = [] {
    TrustStore s;
    const auto warn = [](const std::string& text) {
      std::cerr << "kez-iaptool: warning: " << PrintableText(text) << "\n";
    };
    AddBuiltInKeys(s, BuiltInTrustedKeyPems(), warn);
#ifndef _WIN32
    if (*KEZ_TRUST_DIR != '\0') AddDirectoryKeys(s, KEZ_TRUST_DIR, 0, warn);
#endif
    return s;
  }();
  return store;
}

std::optional<FirmwareFile> ReadFirmwareFile(const std::string& path, std::string& error) {
  auto bytes = ReadWholeFile(path, kMaxBundleLength, error);
  if (!bytes) return std::nullopt;
  FirmwareFile out;
  if (LooksLikeBundle(*bytes)) {
    try {
      out.bundle = VerifyBundle(*bytes, ProgramTrust());
    } catch (const BundleError& e) {
      error = DisplayName(path, false) + ": refused: " + e.what();
      return std::nullopt;
    }
    return out;
  }
  if (DamagedBundle(*bytes)) {
    error = DisplayName(path, false) + ": refused: not a signed bundle: bad magic";
    return std::nullopt;
  }
  out.bytes = std::move(*bytes);
  return out;
}

std::optional<Firmware> LoadFirmware(const FirmwareOptions& options, const ResourceProvider& base,
                                     std::string& error) {
  Firmware fw(base);
  if (!options.bundle.empty()) {
    auto file = ReadFirmwareFile(options.bundle, error);
    if (!file) return std::nullopt;
    if (!file->bundle) {
      error = Say(
          {"{1}: not a signed bundle (a plain package file needs --package and --allow-unsigned)",
           "{1}：不是签名的固件包（未签名的升级包文件需用 --package 并加 --allow-unsigned）"},
          {DisplayName(options.bundle, false)});
      return std::nullopt;
    }
    // Each resource is refused here, with the bundle named, as inspect would
    // refuse it, rather than by the run's own words once it reaches it.
    for (const auto& [id, bytes] : file->bundle->resources) {
      if (const auto refusal = ResourceRefusal(bytes, false)) {
        error = DisplayName(options.bundle, false) + " (resource " + std::to_string(id) +
                "): " + *refusal;
        return std::nullopt;
      }
    }
    for (auto& [id, bytes] : file->bundle->resources) fw.resources.Replace(id, std::move(bytes));
    file->bundle->resources.clear();
    // The signer named the devices it is for; the package (its own, or the
    // embedded one) must look for those and no others.
    if (const auto ids = ReadPackageIds(fw.resources)) {
      const Manifest& m = file->bundle->manifest;
      if (!Lists(m, ids->primaryVid, ids->primaryPid) ||
          !Lists(m, ids->secondaryVid, ids->secondaryPid)) {
        error = DisplayName(options.bundle, false) + ": refused: the package looks for " +
                PairText({ids->primaryVid, ids->primaryPid}) + " and " +
                PairText({ids->secondaryVid, ids->secondaryPid}) +
                ", which the signed manifest does not list";
        return std::nullopt;
      }
    }
    fw.bundle = std::move(file->bundle);
    fw.origin = "bundle";
    fw.childArgs = {"--bundle", options.bundle};
    return fw;
  }

  const std::pair<const std::string*, int> files[] = {
      {&options.package, kPackageResourceId},
      {&options.keyboardA, kKeyboardAResourceId},
      {&options.keyboardB, kKeyboardBResourceId},
  };
  std::vector<std::string> named;
  for (const auto& [path, id] : files)
    if (!path->empty()) named.push_back(DisplayName(*path, false));
  if (named.empty()) return fw;
  if (!options.allowUnsigned) {
    error = Say(
        {"{1}: plain package and image files are not signed, so nothing shows where they come "
         "from; use a signed bundle, or pass --allow-unsigned to flash them anyway",
         "{1}：未签名的升级包和映像文件无法证明其来源；请使用签名的固件包，或加 --allow-unsigned "
         "强行刷写"},
        {named.front()});
    return std::nullopt;
  }
  for (const auto& [path, id] : files) {
    if (path->empty()) continue;
    // A resource is never longer than the image buffer.
    auto bytes = ReadWholeFile(*path, kImageBufferSize, error);
    if (!bytes) return std::nullopt;
    if (const auto refusal = ResourceRefusal(*bytes, false)) {
      error = DisplayName(*path, false) + ": " + *refusal;
      return std::nullopt;
    }
    fw.resources.Replace(id, std::move(*bytes));
  }
  for (const std::string& name : named)
    std::cerr << Say({"warning: {1} is not signed: flashing it unchecked (--allow-unsigned)",
                      "警告：{1} 未签名：将不经核验刷写（--allow-unsigned）"},
                     {PrintableText(name)})
              << "\n";
  fw.origin = "files";
  for (const auto& [flag, path] :
       {std::pair{"--package", &options.package}, std::pair{"--keyboard-a", &options.keyboardA},
        std::pair{"--keyboard-b", &options.keyboardB}}) {
    if (!path->empty()) fw.childArgs.insert(fw.childArgs.end(), {flag, *path});
  }
  fw.childArgs.push_back("--allow-unsigned");
  return fw;
}

std::string BundleSummary(const VerifiedBundle& b) {
  std::string text = "Bundle:           " + PrintableText(b.manifest.product) + " " +
                     PrintableText(b.manifest.release) + "\n";
  text += "Signed by:        " + crypto::HexOf(b.keyId) + " (" + PrintableText(b.keyOrigin) + ")\n";
  text += "For devices:     ";
  for (const DevicePair& d : b.manifest.devices) text += " " + PairText(d);
  text += "\nResources:       ";
  for (const ManifestEntry& e : b.manifest.resources)
    text += " " + std::to_string(e.id) + " (" + std::to_string(e.length) + " bytes)";
  return text + "\n";
}

nlohmann::ordered_json BundleJson(const VerifiedBundle& b) {
  nlohmann::ordered_json j;
  j["signed"] = true;
  j["key_id"] = crypto::HexOf(b.keyId);
  j["key_origin"] = PrintableText(b.keyOrigin);
  j["product"] = PrintableText(b.manifest.product);
  j["release"] = PrintableText(b.manifest.release);
  j["devices"] = nlohmann::ordered_json::array();
  for (const DevicePair& d : b.manifest.devices)
    j["devices"].push_back({{"vid", d.vid}, {"pid", d.pid}});
  j["resources"] = nlohmann::ordered_json::array();
  for (const ManifestEntry& e : b.manifest.resources)
    j["resources"].push_back(
        {{"id", e.id}, {"length", e.length}, {"sha256", crypto::HexOf(e.sha256)}});
  return j;
}

}  // namespace kez::cli
