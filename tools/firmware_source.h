// Where the firmware of upgrade, info and inspect comes from: the embedded
// resources, a signed bundle (checked against the program's trusted keys),
// or plain package and image files (only with --allow-unsigned). What a run
// flashes is one FirmwareIdentity: the start line, the start event, info,
// inspect, the record and the recovery command are all made from it.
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
  std::optional<std::array<std::uint8_t, 32>> KnownSha256(int id) const override {
    if (files_.contains(id)) return std::nullopt;
    return base_.KnownSha256(id);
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
  bool allowOlder = false;
  // --all and --watch: the manifest's SHA-256 the parent verified; a child
  // refuses a bundle whose manifest is another by now.
  std::string pinnedManifest;
  // False for info, which only reads the package: no product, version or
  // format rule then.
  bool flashing = true;
};

// upgrade's FILE and --bundle, --package, --keyboard-a, --keyboard-b,
// --allow-unsigned and --allow-older. A bundle excludes the plain files.
void AddFirmwareOptions(CLI::App& cmd, FirmwareOptions& options);

// The firmware of this program itself (res/package/release.json at build time).
const char* EmbeddedProduct();
const char* EmbeddedRelease();
const char* EmbeddedVersion();

// One target's image and where it comes from.
struct TargetImage {
  const char* target = "";  // its label: "dongle", "keyboard A", "keyboard B"
  int resource = 0;
  std::string sha256;  // of the resource file, as the manifest and sha256sum give it
  std::string from;    // "embedded", "bundle" or "file"
  std::string file;    // the file's name, from "file"
};

struct FirmwareIdentity {
  std::string origin = "embedded";  // "embedded", "bundle" or "files"
  // Of the embedded firmware or the bundle; empty for plain files, whose
  // origin nothing vouches for.
  std::string product;
  std::string release;
  std::string version;
  std::string keyId;  // a bundle's signer
  std::string keyOrigin;
  std::string manifestSha256;
  std::string source;               // the bundle's file name
  bool older = false;               // flashed with --allow-older although older than allowed
  std::vector<TargetImage> images;  // the package's targets, in selector order
};

// The identity's fields, as the start event, info, inspect and the record
// carry them: origin, signed, product, release, firmware_version, key_id,
// manifest_sha256, source, older, images ("firmware_version", as the start
// event's "version" is the stream's).
nlohmann::ordered_json IdentityJson(const FirmwareIdentity& identity);
// "firmware: KEZ keyboard 2.1.0 from fw.kezb, signed by key 1a2b…; dongle,
// keyboard A, keyboard B from the bundle"
std::string IdentityLine(const FirmwareIdentity& identity);

struct Firmware {
  explicit Firmware(const ResourceProvider& base) : resources(base) {}
  OverlayResources resources;
  const char* origin = "embedded";       // "embedded", "bundle" or "files"
  std::optional<VerifiedBundle> bundle;  // its resources moved into `resources`
  FirmwareIdentity identity;
  // What a child upgrade of the same firmware is given.
  std::vector<std::string> childArgs;
  // The upgrade that flashes this firmware again, every input repeated and
  // quoted for the shell ("kez-iaptool upgrade fw.kezb"); a port is added
  // by the reporter.
  std::string recovery = "kez-iaptool upgrade";
};

// The firmware the options name, over `base`. A bundle must verify, be of
// format 2, for this program's product and the package's device, and not
// older than the embedded firmware or the trust directory's floor (unless
// allowOlder, with a warning); plain files need allowUnsigned, and then a
// warning goes to stderr. Nothing, with `error` set (exit status 4) and
// `reasonWord` the result's reason when it is not "input", when it is
// refused.
std::optional<Firmware> LoadFirmware(const FirmwareOptions& options, const ResourceProvider& base,
                                     std::string& error, std::string* reasonWord = nullptr);

// The keys this program trusts: compiled in, plus the system's trust
// directory (Linux); refusals are said once on stderr.
const TrustStore& ProgramTrust();
// The trust directory this program reads ("" where it reads none).
const char* TrustDirectory();

// A file for inspect or info: a bundle is verified (VerifyBundle), anything
// else is returned as read (at most one resource long). Nothing, with
// `error` set, when it cannot be read or the bundle is refused.
struct FirmwareFile {
  std::vector<std::uint8_t> bytes;       // a plain file's bytes
  std::optional<VerifiedBundle> bundle;  // or the verified bundle
  // A bundle signed by a key this program does not trust: its manifest, to
  // be shown marked untrusted (`error` says why it is refused).
  std::optional<UnverifiedManifest> untrusted;
};
std::optional<FirmwareFile> ReadFirmwareFile(const std::string& path, std::string& error);

// The identity of a verified bundle's firmware (`path`: its file).
FirmwareIdentity BundleIdentity(const VerifiedBundle& bundle, const std::string& path);

// The bundle's facts for people and for JSON (the identity's fields, the
// key's origin, devices, resources); an untrusted manifest is marked so.
std::string BundleSummary(const VerifiedBundle& bundle, const std::string& path);
nlohmann::ordered_json BundleJson(const VerifiedBundle& bundle, const std::string& path);
std::string UntrustedSummary(const UnverifiedManifest& manifest);
nlohmann::ordered_json UntrustedJson(const UnverifiedManifest& manifest);

}  // namespace kez::cli
