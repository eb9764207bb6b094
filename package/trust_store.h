// The public keys firmware bundles may be signed with: the ones compiled
// into the program and the ones in the system's trust directory, which only
// root may write. Nothing in a user's environment adds to them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_version.h"

namespace kez {

// A USB vendor and product identifier pair.
struct DevicePair {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool operator==(const DevicePair&) const = default;
};

// "4b45:5a11" form of an identifier pair.
std::string PairText(const DevicePair& pair);

// Identifier pairs written as text: "VID:PID" in hex, separated by spaces,
// commas or line ends; "#" starts a comment to the end of its line. Nothing,
// with `error` set, for anything else or for no pair at all.
std::optional<std::vector<DevicePair>> ParsePairList(std::string_view text, std::string& error);

// SHA-256 of the key's DER SubjectPublicKeyInfo
// (`openssl pkey -pubin -in KEY.pub -outform DER | sha256sum`).
using KeyId = std::array<std::uint8_t, 32>;

struct TrustedKey {
  std::vector<std::uint8_t> spki;  // DER SubjectPublicKeyInfo of a P-256 key
  KeyId id{};
  std::string origin;  // "built in" or the file it was read from
  // The identifier pairs the key may sign for; nothing: any.
  std::optional<std::vector<DevicePair>> scope;
};

// The pairs of `devices` that `key`'s scope leaves out (none for an
// unscoped key).
std::vector<DevicePair> OutsideScope(const TrustedKey& key, const std::vector<DevicePair>& devices);

// A P-256 public key from PEM text ("-----BEGIN PUBLIC KEY-----"); nothing,
// with `error` set, for anything else.
std::optional<TrustedKey> KeyFromPem(std::string_view pem, std::string origin, std::string& error);

class TrustStore {
 public:
  void Add(TrustedKey key);
  const TrustedKey* Find(const KeyId& id) const;
  const std::vector<TrustedKey>& Keys() const { return keys_; }

  // The oldest version a bundle of `product` may carry (the trust
  // directory's floors.json); the newest when set twice.
  void SetFloor(const std::string& product, FirmwareVersion version);
  std::optional<FirmwareVersion> Floor(const std::string& product) const;
  const std::map<std::string, FirmwareVersion>& Floors() const { return floors_; }

 private:
  std::vector<TrustedKey> keys_;
  std::map<std::string, FirmwareVersion> floors_;
};

using Warn = std::function<void(const std::string&)>;

// A compiled-in key: its PEM text and, when the build gave one, its scope
// (identifier pairs as ParsePairList reads them; nullptr: any pairs).
struct BuiltInKey {
  const char* pem;
  const char* scope;
};

// Adds the compiled-in keys; a key that is not a P-256 key, or whose scope
// does not read, is warned about and skipped.
void AddBuiltInKeys(TrustStore& store, std::span<const BuiltInKey> keys, const Warn& warn);

// Adds the *.pem files of `dir`, each scoped by the NAME.scope file beside
// NAME.pem when there is one, and the floors of floors.json (an object of
// product texts and the oldest version each may be flashed at). Refuses
// (with a warning, adding nothing) a directory, or any directory above it,
// that is a link, not owned by `owner` or writable by group or others;
// refuses each file likewise, and a key whose scope file is refused. A
// missing directory adds nothing and says nothing. The program passes root
// (0); tests pass themselves. Does nothing on Windows.
void AddDirectoryKeys(TrustStore& store, const std::filesystem::path& dir, unsigned owner,
                      const Warn& warn);

}  // namespace kez
