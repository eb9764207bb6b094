#include "package_loader.h"

#include <algorithm>
#include <new>
#include <vector>

#include "package_header.h"
#include "unscramble.h"

namespace kez {
namespace {

constexpr const char* kCaptionError = "Error";

constexpr const char* kAllocationFailedZh = "申请空间失败!";
constexpr const char* kAllocationFailedEn = "Apply for memory failed!";
// The package loader's Chinese text has no "!", the slot loader's has one.
constexpr const char* kPackageRejectedZh = "资源解压失败";
constexpr const char* kSlotRejectedZh = "资源解压失败!";
constexpr const char* kRejectedEn = "Resource decompression failed!";

constexpr const char* kReadyStatusZh = "正在升级中请勿断电!!";
constexpr const char* kReadyStatusEn = "Please do not unplug the dongle after you click start!!";

void ShowAllocationFailure(const PackageState& state, UiSeam& ui) {
  const bool chinese = state.UiLanguage.load() != 0;
  ui.ShowMessage(UiMessage{chinese ? kAllocationFailedZh : kAllocationFailedEn, kCaptionError,
                           /*ownedByDialog=*/true, /*englishButtons=*/false});
}

// The Chinese box belongs to the dialog; the English one has no owner and
// English button texts.
void ShowRejected(const PackageState& state, UiSeam& ui, const char* chineseText) {
  if (state.UiLanguage.load() != 0) {
    ui.ShowMessage(UiMessage{chineseText, kCaptionError, true, false});
  } else {
    ui.ShowMessage(UiMessage{kRejectedEn, kCaptionError, false, true});
  }
}

// Allocation, lookup, copy, unscramble and the Magic check, shared by both
// loaders. On 1, ImageBuffer holds the unscrambled resource.
int LoadResource(PackageState& state, UiSeam& ui, const ResourceProvider& resources, int id,
                 const char* rejectedChinese) {
  std::vector<std::uint8_t> work;
  try {
    // Zero-filled, so a short resource leaves a zero tail before unscrambling.
    work.assign(kImageBufferSize, 0);
    if (state.ImageBuffer.size() != kImageBufferSize) state.ImageBuffer.resize(kImageBufferSize);
  } catch (const std::bad_alloc&) {
    ShowAllocationFailure(state, ui);
    return 0;
  }

  const auto resource = resources.Find(id);
  if (!resource || resource->size() > kImageBufferSize) {
    // Refused before anything is copied: ImageBuffer keeps what it had.
    ShowRejected(state, ui, rejectedChinese);
    return 0;
  }

  std::copy(resource->begin(), resource->end(), work.begin());
  Unscramble(work);
  // Every byte of ImageBuffer is rewritten, also for a rejected resource.
  std::copy(work.begin(), work.end(), state.ImageBuffer.begin());

  if (!HasPackageMagic(state.ImageBuffer)) {
    ShowRejected(state, ui, rejectedChinese);
    return 0;
  }
  return 1;
}

}  // namespace

int LoadPackage(PackageState& state, UiSeam& ui, const ResourceProvider& resources) {
  if (!LoadResource(state, ui, resources, kPackageResourceId, kPackageRejectedZh)) return 0;

  const PackageHeader h = *ReadHeader(state.ImageBuffer);
  state.UiLanguage.store(h.language);
  ui.SetStatusText(h.language != 0 ? kReadyStatusZh : kReadyStatusEn);
  if (h.targets & kTargetDongleBit) state.DongleEnabled.store(1);
  if (h.targets & kTargetKeyboardABit) state.KeyboardAEnabled.store(1);
  if (h.targets & kTargetKeyboardBBit) state.KeyboardBEnabled.store(1);
  state.Settings = h.settings;
  return 1;
}

int CheckResourceHoldsImage(const PackageState& state, UiSeam& ui, const ResourceProvider& resources,
                            int id) {
  if (state.ImageBuffer.size() != kImageBufferSize) return 1;
  const std::uint32_t imageLength = ReadU32(state.ImageBuffer.data() + header::kImageLength);
  // A length past the buffer is no resource's fault: the upgrade refuses the
  // header with its own message.
  if (imageLength > kMaxImageLength) return 1;
  const auto resource = resources.Find(id);
  if (resource && resource->size() >= header::kImageData &&
      resource->size() - header::kImageData >= imageLength) {
    return 1;
  }
  ShowRejected(state, ui, id == kPackageResourceId ? kPackageRejectedZh : kSlotRejectedZh);
  return 0;
}

int KeyboardSlotResourceId(int slot) {
  return slot == 0 ? kKeyboardAResourceId : kKeyboardBResourceId;
}

int LoadKeyboardImage(PackageState& state, UiSeam& ui, const ResourceProvider& resources,
                      int slot) {
  return LoadResource(state, ui, resources, KeyboardSlotResourceId(slot), kSlotRejectedZh);
}

}  // namespace kez
