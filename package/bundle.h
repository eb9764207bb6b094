// Signed firmware bundles: firmware from outside the program travels as one
// file that names what it is for and carries an ECDSA P-256 signature over
// its manifest, which holds each resource's length and SHA-256. The layout
// is described in res/package/README.md.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto.h"
#include "trust_store.h"

namespace kez {

inline constexpr std::array<std::uint8_t, 8> kBundleMagic{'K', 'E', 'Z', 'B', 'U', 'N', 'D', 'L'};
// Format 2 added the numeric version and made bundles whole (an image for
// every target the bundle's package enables). Format 1 is still read to be
// shown, never to be flashed (firmware_source.h).
inline constexpr std::uint32_t kBundleFormatVersion = 2;
inline constexpr std::uint32_t kOldestBundleFormat = 1;
inline constexpr std::size_t kMaxManifestLength = 65536;
inline constexpr std::size_t kMaxBundleTextLength = 128;  // product and release texts
// Header, manifest, signature block and the three resources at most.
inline constexpr std::size_t kMaxBundleLength = 16 + kMaxManifestLength + 34 + 72 + 3 * 0x200000;

// A bundle that does not check out; what() names the reason.
class BundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bundle whose signing key this program does not trust (its manifest can
// still be shown, marked untrusted).
class UntrustedKeyError : public BundleError {
 public:
  using BundleError::BundleError;
};

struct ManifestEntry {
  int id = 0;  // 151, 152 or 153
  std::uint32_t length = 0;
  crypto::Sha256Digest sha256{};
};

struct Manifest {
  std::uint32_t format = kBundleFormatVersion;
  std::string product;
  std::string release;  // for people
  std::string version;  // dotted numbers, compared (FirmwareVersion); "" in format 1
  std::vector<DevicePair> devices;
  std::vector<ManifestEntry> resources;  // in the order the bundle stores them
};

struct VerifiedBundle {
  Manifest manifest;
  KeyId keyId{};
  std::string keyOrigin;  // where the trusted key came from
  crypto::Sha256Digest manifestSha256{};
  std::map<int, std::vector<std::uint8_t>> resources;
};

// A bundle's manifest read without believing it: for showing what a bundle
// signed by a key this program does not trust claims to be.
struct UnverifiedManifest {
  Manifest manifest;
  KeyId keyId{};
  crypto::Sha256Digest manifestSha256{};
};

// True when `bytes` begin with the bundle magic (whatever follows).
bool LooksLikeBundle(std::span<const std::uint8_t> bytes);

// The manifest's exact bytes for these contents (the packer's form: JSON,
// two-space indented, keys in a fixed order, a final newline).
std::vector<std::uint8_t> EncodeManifest(const Manifest& manifest);

// Parses and checks manifest bytes (keys, types, ranges, no duplicate keys);
// throws BundleError.
Manifest ParseManifest(std::span<const std::uint8_t> bytes);

// The whole bundle file for an already signed manifest; `resources` in the
// manifest's order.
std::vector<std::uint8_t> EncodeBundle(std::span<const std::uint8_t> manifestBytes,
                                       const KeyId& keyId, std::span<const std::uint8_t> signature,
                                       const std::vector<std::span<const std::uint8_t>>& resources);

// Checks a bundle file in full: layout, a key `trust` holds, the signature
// over the manifest bytes, then the manifest, the key's scope, every
// resource's length and SHA-256, and (format 2) that the bundle is whole.
// Throws BundleError naming the first thing that does not check out.
VerifiedBundle VerifyBundle(std::span<const std::uint8_t> file, const TrustStore& trust);

// The layout and the manifest of a bundle, its signature unchecked; throws
// BundleError when either does not read.
UnverifiedManifest ReadManifestUnverified(std::span<const std::uint8_t> file);

// Throws BundleError naming what is missing when `resources` (by id) lack
// the package, or an image for a keyboard the package enables.
void CheckWhole(const std::map<int, std::vector<std::uint8_t>>& resources);

}  // namespace kez
