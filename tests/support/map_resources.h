// MapResources: a kez::ResourceProvider over an id -> bytes map, for tests.
//
//   kez::test::MapResources resources;
//   resources.Set(kez::kPackageResourceId, kez::BuildResource(description, image));
//   kez::test::LoadPackage(state, ui, resources);
//
// Ids never Set are missing (Find returns nothing). The spans handed out stay
// valid until that id is Set or Erased again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "resources.h"

namespace kez::test {

class MapResources : public ResourceProvider {
 public:
  MapResources() = default;
  explicit MapResources(std::map<int, std::vector<std::uint8_t>> resources)
      : resources_(std::move(resources)) {}

  void Set(int id, std::vector<std::uint8_t> bytes) { resources_[id] = std::move(bytes); }
  void Erase(int id) { resources_.erase(id); }

  std::optional<std::span<const std::uint8_t>> Find(int id) const override {
    const auto it = resources_.find(id);
    if (it == resources_.end()) return std::nullopt;
    return std::span<const std::uint8_t>(it->second);
  }

 private:
  std::map<int, std::vector<std::uint8_t>> resources_;
};

}  // namespace kez::test
