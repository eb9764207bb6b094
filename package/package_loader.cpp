#include "package_loader.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "package_header.h"
#include "unscramble.h"

namespace kez {
namespace {

PackageLoad Refused(const PackageState& state, LoadRefusal refusal, const Words& words) {
  PackageLoad load;
  load.refusal = refusal;
  const bool chinese = state.UiLanguage.load() != 0;
  load.message = UserMessage{InLanguage(words, chinese), msg::kCaptionError, chinese};
  return load;
}

// LoadExtent::ImageOnly: only the bytes the header claims are copied and
// unscrambled, straight into ImageBuffer (a short resource's missing part
// unscrambles from zeros, as in a whole load). Nothing when the resource must
// be loaded whole.
bool LoadImageOnly(PackageState& state, const ResourceProvider& resources, int id) {
  if (state.ImageBuffer.size() != kImageBufferSize) return false;
  const auto header = PeekHeader(resources, id);
  if (!header || header->imageLength > kMaxImageLength) return false;
  const std::span<const std::uint8_t> resource = *resources.Find(id);
  const std::size_t used = kHeaderLength + header->imageLength;
  const std::size_t copied = std::min(resource.size(), used);
  std::uint8_t* buffer = state.ImageBuffer.data();
  std::copy_n(resource.begin(), copied, buffer);
  std::fill(buffer + copied, buffer + kImageBufferSize, 0);
  Unscramble(std::span<std::uint8_t>(buffer, used));
  return true;
}

// Allocation, lookup, copy, unscramble and the Magic check, shared by both
// loaders. When Ok, ImageBuffer holds the unscrambled resource.
PackageLoad LoadResource(PackageState& state, const ResourceProvider& resources, int id,
                         const Words& rejected, LoadExtent extent) {
  if (extent == LoadExtent::ImageOnly && LoadImageOnly(state, resources, id)) return PackageLoad{};
  std::vector<std::uint8_t> work;
  try {
    // Zero-filled, so a short resource leaves a zero tail before unscrambling.
    work.assign(kImageBufferSize, 0);
    if (state.ImageBuffer.size() != kImageBufferSize) state.ImageBuffer.resize(kImageBufferSize);
  } catch (const std::bad_alloc&) {
    return Refused(state, LoadRefusal::OutOfMemory, msg::kAllocationFailed);
  }

  const auto resource = resources.Find(id);
  if (!resource || resource->size() > kImageBufferSize) {
    // Refused before anything is copied: ImageBuffer keeps what it had.
    return Refused(state, LoadRefusal::Rejected, rejected);
  }

  std::copy(resource->begin(), resource->end(), work.begin());
  Unscramble(work);
  // Every byte of ImageBuffer is rewritten, also for a rejected resource.
  std::copy(work.begin(), work.end(), state.ImageBuffer.begin());

  if (!HasPackageMagic(state.ImageBuffer)) return Refused(state, LoadRefusal::Rejected, rejected);
  return PackageLoad{};
}

}  // namespace

std::optional<PackageHeader> PeekHeader(const ResourceProvider& resources, int id) {
  const auto resource = resources.Find(id);
  if (!resource || resource->size() > kImageBufferSize) return std::nullopt;
  // Zeros past a short resource's end, as the loaders' working buffer has.
  std::array<std::uint8_t, kHeaderLength> head{};
  std::copy_n(resource->begin(), std::min(resource->size(), head.size()), head.begin());
  Unscramble(head);
  auto header = ReadHeader(head);
  if (!header || !header->HasMagic()) return std::nullopt;
  return header;
}

PackageLoad LoadPackage(PackageState& state, const ResourceProvider& resources, LoadExtent extent) {
  PackageLoad load =
      LoadResource(state, resources, kPackageResourceId, msg::kPackageRejected, extent);
  if (!load.Ok()) return load;

  const PackageHeader h = *ReadHeader(state.ImageBuffer);
  state.UiLanguage.store(h.language);
  if (h.targets & kTargetDongleBit) state.DongleEnabled.store(1);
  if (h.targets & kTargetKeyboardABit) state.KeyboardAEnabled.store(1);
  if (h.targets & kTargetKeyboardBBit) state.KeyboardBEnabled.store(1);
  state.Settings = h.settings;
  load.packageRead = true;
  load.chinese = h.language != 0;
  load.targets = h.targets;
  load.settings = h.settings;
  return load;
}

PackageLoad CheckResourceHoldsImage(const PackageState& state, const ResourceProvider& resources,
                                    int id) {
  if (state.ImageBuffer.size() != kImageBufferSize) return PackageLoad{};
  const std::uint32_t imageLength = ReadU32(state.ImageBuffer.data() + header::kImageLength);
  // A length past the buffer is no resource's fault: the upgrade refuses the
  // header with its own message.
  if (imageLength > kMaxImageLength) return PackageLoad{};
  const auto resource = resources.Find(id);
  if (resource && resource->size() >= header::kImageData &&
      resource->size() - header::kImageData >= imageLength) {
    return PackageLoad{};
  }
  return Refused(state, LoadRefusal::Rejected,
                 id == kPackageResourceId ? msg::kPackageRejected : msg::kSlotRejected);
}

int KeyboardSlotResourceId(int slot) {
  return slot == 0 ? kKeyboardAResourceId : kKeyboardBResourceId;
}

PackageLoad LoadKeyboardImage(PackageState& state, const ResourceProvider& resources, int slot,
                              LoadExtent extent) {
  return LoadResource(state, resources, KeyboardSlotResourceId(slot), msg::kSlotRejected, extent);
}

}  // namespace kez
