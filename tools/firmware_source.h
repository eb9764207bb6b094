// Where the firmware of upgrade, info and inspect comes from: the embedded
// resources, a signed bundle (checked against the program's trusted keys),
// or plain package and image files (only with --allow-unsigned).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bundle.h"
#include "resources.h"
#include "trust_store.h"

namespace kez::cli {

// The embedded resources, with some ids replaced.
class OverlayResources final : public ResourceProvider {
 public:
  explicit OverlayResources(const ResourceProvider& base) : base_(base) {}
  void Replace(int id, std::vector<std::uint8_t> bytes) { files_[id] = std::move(bytes); }
  std::optional<std::span<const std::uint8_t>> Find(int id) const override {
    const auto it = files_.find(id);
    if (it != files_.end()) return std::span<const std::uint8_t>(it->second);
    return base_.Find(id);
  }

 private:
  const ResourceProvider& base_;
  std::map<int, std::vector<std::uint8_t>> files_;
};

struct FirmwareOptions {
  std::string bundle;
  std::string package;
  std::string keyboardA;
  std::string keyboardB;
  bool allowUnsigned = false;
};

// upgrade's FILE and --bundle, --package, --keyboard-a, --keyboard-b and
// --allow-unsigned. A bundle excludes the plain files.
void AddFirmwareOptions(CLI::App& cmd, FirmwareOptions& options);

struct Firmware {
  explicit Firmware(const ResourceProvider& base) : resources(base) {}
  OverlayResources resources;
  const char* origin = "embedded";       // "embedded", "bundle" or "files"
  std::optional<VerifiedBundle> bundle;  // its resources moved into `resources`
  // What a child upgrade of the same firmware is given.
  std::vector<std::string> childArgs;
};

// The firmware the options name, over `base`. A bundle must verify and be
// for the package's device; plain files need allowUnsigned, and then a
// warning goes to stderr. Nothing, with `error` set (exit status 4), when it
// is refused.
std::optional<Firmware> LoadFirmware(const FirmwareOptions& options, const ResourceProvider& base,
                                     std::string& error);

// The keys this program trusts: compiled in, plus the system's trust
// directory (Linux); refusals are said once on stderr.
const TrustStore& ProgramTrust();

// A file for inspect or info: a bundle is verified (VerifyBundle), anything
// else is returned as read (at most one resource long). Nothing, with
// `error` set, when it cannot be read or the bundle is refused.
struct FirmwareFile {
  std::vector<std::uint8_t> bytes;       // a plain file's bytes
  std::optional<VerifiedBundle> bundle;  // or the verified bundle
};
std::optional<FirmwareFile> ReadFirmwareFile(const std::string& path, std::string& error);

// The bundle's facts for people and for JSON (key_id, product, release,
// devices, resources).
std::string BundleSummary(const VerifiedBundle& bundle);
nlohmann::ordered_json BundleJson(const VerifiedBundle& bundle);

}  // namespace kez::cli
