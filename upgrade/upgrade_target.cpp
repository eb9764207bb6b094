#include "upgrade/upgrade_target.h"

#include <new>
#include <vector>

#include "package/hex_to_bin.h"
#include "upgrade/upgrade_messages.h"
#include "upgrade/upgrade_observer.h"

namespace kez {

namespace {

// Clears UpgradeBusy on every way out of the sequence.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<int>& flag) : flag_(flag) { flag_.store(1); }
  ~BusyGuard() { flag_.store(0); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::atomic<int>& flag_;
};

enum class LastFailure { None, Identification, DeviceInformation };

// The identification byte sits 8 bytes into the flat image; its high nibble
// names the hardware generation the image was built for.
constexpr std::size_t kIdentificationOffset = 8;

// The descriptor field of the header holds 32 bytes; a longer length would
// make the descriptor command send bytes the package never specified.
constexpr std::uint8_t kMaxDescriptorLength = header::kDescriptorSize;

void Report(UpgradeContext& ctx, const msg::Text& text) {
  ctx.ui.ShowMessage(msg::ErrorBox(ctx.state, text));
}

// Finds the device: the primary identifiers once, then the secondary ones
// with a wait before each attempt. Reports the failure itself.
bool FindDevice(UpgradeContext& ctx, TargetType target, DeviceInfo& info) {
  const PackageSettings& s = ctx.state.Settings;
  const auto selector = static_cast<std::uint8_t>(target);

  if (ctx.iap.SearchDevChipType(s.ChipType, s.PrimaryVid, s.PrimaryPid) != 0 &&
      ctx.iap.GetFirmwareCnt_KEZ() != 0 && ctx.iap.GetDevInfo(selector, &info) != 0) {
    return true;
  }

  LastFailure last = LastFailure::None;
  for (int attempts = 0; attempts < kMaxSecondaryAttempts;) {
    ctx.sleep(kSecondarySearchWait);
    if (ctx.iap.SearchDevChipType(s.ChipType, s.SecondaryVid, s.SecondaryPid) == 0) {
      UiMessage box = msg::ErrorBox(ctx.state, msg::kDeviceNotConnected);
      if (box.englishButtons) box.caption = msg::kCaptionInfo;
      ctx.ui.ShowMessage(box);
      return false;
    }
    ++attempts;
    if (ctx.iap.GetFirmwareCnt_KEZ() == 0) {
      last = LastFailure::Identification;
      continue;
    }
    if (ctx.iap.GetDevInfo(selector, &info) == 0) {
      last = LastFailure::DeviceInformation;
      continue;
    }
    return true;
  }
  Report(ctx, last == LastFailure::Identification ? msg::kNoFirmwareDownload
                                                  : msg::kDeviceInfoFailed);
  return false;
}

}  // namespace

std::uint16_t EraseCount(std::uint32_t imageLength) {
  const std::uint32_t count = imageLength <= 0x30000u ? (imageLength + 0xFFFFu) / 65536u * 16u
                                                      : (imageLength + 0x3FFFu) / 16384u * 4u;
  return static_cast<std::uint16_t>(count);
}

int ProgressStartPosition(bool keyboardTargets, TargetType target) {
  if (!keyboardTargets) return 0;
  switch (target) {
    case TargetType::KeyboardA: return 0;
    case TargetType::KeyboardB: return 30;
    case TargetType::Dongle: return 50;
  }
  return 0;
}

int UpgradeTarget(UpgradeContext& ctx, TargetType target) {
  BusyGuard busy(ctx.UpgradeBusy);
  UpgradeObserver none;
  UpgradeObserver& observer = ctx.observer != nullptr ? *ctx.observer : none;
  const auto refuseInput = [&](const msg::Text& text) {
    observer.InputRefused(target);
    Report(ctx, text);
  };
  PackageState& state = ctx.state;
  const PackageSettings& s = state.Settings;
  // The buffer is fixed at kImageBufferSize; anything else is a broken
  // state that must not reach the header reads below.
  if (state.ImageBuffer.size() != kImageBufferSize) {
    refuseInput(msg::kImageTooLong);
    return 0;
  }
  const std::uint8_t* buffer = state.ImageBuffer.data();

  const std::uint8_t imageFormat = buffer[header::kImageFormat];
  const std::uint16_t startAddress = ReadU16(buffer + header::kStartAddress);
  const std::uint32_t imageLength = ReadU32(buffer + header::kImageLength);
  const std::uint8_t* imageData = buffer + header::kImageData;

  // Conversion, programming and verification all read ImageLength bytes from
  // ImageData; a header that claims more than the buffer holds is refused
  // before anything reaches the device.
  if (imageLength > kMaxImageLength) {
    refuseInput(msg::kImageTooLong);
    return 0;
  }

  DeviceInfo info{};
  observer.StepBegins(target, UpgradeStep::Searching);
  if (!FindDevice(ctx, target, info)) return 0;

  if (s.SetDescriptor != 0 || s.SetIds != 0) observer.StepBegins(target, UpgradeStep::Configuring);
  if (s.SetDescriptor != 0) {
    if (s.DescriptorLength > kMaxDescriptorLength ||
        ctx.iap.SetDevCHR(1, s.Descriptor.data(), s.DescriptorLength) == 0) {
      Report(ctx, msg::kSetDescriptorFailed);
      return 0;
    }
  }
  if (s.SetIds != 0 && ctx.iap.SetVIDPID(s.NewVid, s.NewPid) == 0) {
    Report(ctx, msg::kSetIdsFailed);
    return 0;
  }

  const bool keyboardTargets =
      state.KeyboardAEnabled.load() != 0 || state.KeyboardBEnabled.load() != 0;
  ctx.ui.SetProgress(ProgressMode::Restart, ProgressStartPosition(keyboardTargets, target));

  // Zero-filled, so whatever the conversion leaves unwritten between the
  // lowest address and the end is a defined 0.
  std::vector<std::uint8_t> workArea;
  try {
    workArea.assign(kImageBufferSize, 0);
  } catch (const std::bad_alloc&) {
    Report(ctx, msg::kWorkAreaFailed);
    return 0;
  }

  std::uint32_t flatLength = 0;
  std::uint8_t identification = 0;
  if (imageFormat == 1) {
    flatLength = imageLength;
    identification = imageData[kIdentificationOffset];
  } else {
    std::uint32_t end = 0;
    std::uint32_t lowest = 0;
    if (HexToBin(imageData, imageLength, workArea.data(), end, lowest) == 0 || end < lowest ||
        end > workArea.size() || lowest + kIdentificationOffset >= workArea.size()) {
      refuseInput(msg::kHexToBinFailed);
      return 0;
    }
    flatLength = end - lowest;
    identification = workArea[lowest + kIdentificationOffset];
  }
  const std::uint16_t eraseCount = EraseCount(flatLength);

  // An image for another hardware generation would leave the device without
  // working firmware; only the high nibbles name the generation.
  if ((identification >> 4) != (info.ChipCode[0] >> 4)) {
    refuseInput(msg::kGenerationMismatch);
    return 0;
  }

  observer.StepBegins(target, UpgradeStep::Erasing);
  if (ctx.iap.Erase(startAddress, eraseCount) == 0) {
    Report(ctx, msg::kEraseFailed);
    ctx.ui.StopProgressTimer();
    return 0;
  }
  observer.StepBegins(target, UpgradeStep::Writing);
  if (ctx.iap.Program(imageData, imageLength, imageFormat, startAddress) == 0) {
    Report(ctx, msg::kDownloadFailed);
    ctx.ui.StopProgressTimer();
    return 0;
  }
  observer.StepBegins(target, UpgradeStep::Verifying);
  if (ctx.iap.Verify(imageData, imageLength, imageFormat, startAddress) == 0) {
    Report(ctx, msg::kVerifyFailed);
    ctx.ui.StopProgressTimer();
    return 0;
  }
  // The timer keeps running here: the counter is already where End left it.
  observer.StepBegins(target, UpgradeStep::Finishing);
  if (ctx.iap.End() == 0) {
    Report(ctx, msg::kEndFailed);
    return 0;
  }

  // With keyboard targets the next target restarts the bar; leave the timer.
  if (!keyboardTargets) ctx.ui.SetProgress(ProgressMode::Finish, 100);
  return 1;
}

}  // namespace kez
