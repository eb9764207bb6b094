// Lookup of the package resources (ids 151, 152, 153) by id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kez {

inline constexpr int kPackageResourceId = 151;
inline constexpr int kKeyboardAResourceId = 152;
inline constexpr int kKeyboardBResourceId = 153;

class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;
  // The resource's bytes, or nothing when the id is unknown.
  virtual std::optional<std::span<const std::uint8_t>> Find(int id) const = 0;
  // The SHA-256 of Find(id)'s bytes when it is known without reading them:
  // the embedded resources carry the digest taken of their files at build
  // time, so naming the firmware never pages in 6 MiB of resources.
  virtual std::optional<std::array<std::uint8_t, 32>> KnownSha256(int /*id*/) const {
    return std::nullopt;
  }
};

// The resources embedded in this program at build time.
const ResourceProvider& EmbeddedResources();

}  // namespace kez
