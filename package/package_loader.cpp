#include "package_loader.h"

#include <algorithm>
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

// Allocation, lookup, copy, unscramble and the Magic check, shared by both
// loaders. When Ok, ImageBuffer holds the unscrambled resource.
PackageLoad LoadResource(PackageState& state, const ResourceProvider& resources, int id,
                         const Words& rejected) {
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

PackageLoad LoadPackage(PackageState& state, const ResourceProvider& resources) {
  PackageLoad load = LoadResource(state, resources, kPackageResourceId, msg::kPackageRejected);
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

PackageLoad LoadKeyboardImage(PackageState& state, const ResourceProvider& resources, int slot) {
  return LoadResource(state, resources, KeyboardSlotResourceId(slot), msg::kSlotRejected);
}

}  // namespace kez
