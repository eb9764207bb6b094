// kez::EmbeddedResources() on Windows: the package resources are "BIN"
// resources of the running program, found with FindResourceA in its own module.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>

#include "embedded_digests.h"
#include "resources.h"

namespace kez {
namespace {

class ModuleResourceProvider final : public ResourceProvider {
 public:
  std::optional<std::span<const std::uint8_t>> Find(int id) const override {
    if (id != kPackageResourceId && id != kKeyboardAResourceId && id != kKeyboardBResourceId) {
      return std::nullopt;
    }
    // The program's own module: the resources travel in the .exe, never in
    // the DLL that a caller may load beside it.
    HMODULE module = ::GetModuleHandleA(nullptr);
    HRSRC info = ::FindResourceA(module, MAKEINTRESOURCEA(id), "BIN");
    if (info == nullptr) return std::nullopt;
    const DWORD size = ::SizeofResource(module, info);
    HGLOBAL loaded = ::LoadResource(module, info);
    if (loaded == nullptr) return std::nullopt;
    // Resource memory is mapped with the module and never needs freeing.
    const void* bytes = ::LockResource(loaded);
    if (bytes == nullptr && size != 0) return std::nullopt;
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
  }
  std::optional<std::array<std::uint8_t, 32>> KnownSha256(int id) const override {
    switch (id) {
      case kPackageResourceId: return embedded::kSha256Of151;
      case kKeyboardAResourceId: return embedded::kSha256Of152;
      case kKeyboardBResourceId: return embedded::kSha256Of153;
      default: return std::nullopt;
    }
  }
};

}  // namespace

const ResourceProvider& EmbeddedResources() {
  static const ModuleResourceProvider provider;
  return provider;
}

}  // namespace kez
