// Lookup of the package resources (ids 151, 152, 153) by id.
#pragma once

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
};

// The resources embedded in this program at build time.
const ResourceProvider& EmbeddedResources();

}  // namespace kez
