#include "upgrade_target.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "hex_to_bin.h"
#include "user_texts.h"
#include "upgrade_observer.h"
#include "targets.h"
#include "McuProgramIAPExt.h"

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

// Tells the failure and keeps its text as the target's message (the first
// one wins: it is the one that tells why). Without an outcome the target is
// being checked before the run, in its Loading step.
void Report(UpgradeContext& ctx, TargetType target, const Words& words,
            TargetOutcome* outcome = nullptr) {
  const UserMessage message = msg::Failure(ctx.state, words);
  if (outcome != nullptr && outcome->message.empty()) outcome->message = message.text;
  ObserverOf(ctx).TargetTells(target, outcome != nullptr ? outcome->step : UpgradeStep::Loading,
                              message);
}

void Fail(TargetOutcome& outcome, FailureKind kind) {
  if (outcome.failure == FailureKind::None) outcome.failure = kind;
}

// A device command answered 0: the last transfer tells whether the device
// said no, did not answer, or went away.
void DeviceCommandFailed(UpgradeContext& ctx, TargetOutcome& outcome, const char* question) {
  outcome.command = question;
  switch (ctx.iap.LastTransferStatus()) {
    case IAPEXT_XFER_TIMEOUT:
      Fail(outcome, outcome.step == UpgradeStep::Identifying ? FailureKind::NotAnswering
                                                             : FailureKind::TransferTimedOut);
      break;
    case IAPEXT_XFER_GONE:
    case IAPEXT_XFER_NO_LINK: Fail(outcome, FailureKind::DeviceGone); break;
    case IAPEXT_XFER_ABORTED: Fail(outcome, FailureKind::Interrupted); break;
    case IAPEXT_XFER_STRAY: Fail(outcome, FailureKind::OtherProgram); break;
    default: Fail(outcome, FailureKind::DeviceRefused); break;
  }
}

// Which of two search outcomes tells more: a device held, silent or closed to
// this user says more than nothing found, whichever identifiers found it.
int Telling(int outcome) {
  switch (outcome) {
    case IAPEXT_SEARCH_NO_BUS: return 5;
    case IAPEXT_SEARCH_IN_USE: return 4;
    case IAPEXT_SEARCH_NOT_ANSWERING: return 3;
    case IAPEXT_SEARCH_TOO_MANY_FILES: return 2;
    case IAPEXT_SEARCH_NO_PERMISSION: return 1;
    default: return 0;
  }
}

struct SearchNotes {
  int outcome = IAPEXT_SEARCH_NONE;
  long holderPid = 0;
  int unanswered = 0;

  void Note(IapApi& iap) {
    const int now = iap.LastSearchOutcome();
    if (Telling(now) <= Telling(outcome)) return;
    outcome = now;
    holderPid = now == IAPEXT_SEARCH_IN_USE ? iap.LastSearchHolderPid() : 0;
    unanswered = now == IAPEXT_SEARCH_NOT_ANSWERING ? iap.LastSearchUnanswered() : 0;
  }

  void Tell(TargetOutcome& out) const {
    switch (outcome) {
      case IAPEXT_SEARCH_NO_BUS: Fail(out, FailureKind::NoBus); break;
      case IAPEXT_SEARCH_IN_USE:
        Fail(out, FailureKind::InUse);
        out.holderPid = holderPid;
        break;
      case IAPEXT_SEARCH_NOT_ANSWERING:
        Fail(out, FailureKind::NotAnswering);
        // The library names the question by its command code.
        out.command =
            unanswered == IAPEXT_CMD_GET_DEV_INFO ? "device information" : "identification";
        break;
      case IAPEXT_SEARCH_NO_PERMISSION: Fail(out, FailureKind::NoPermission); break;
      case IAPEXT_SEARCH_TOO_MANY_FILES: Fail(out, FailureKind::TooManyFiles); break;
      default: Fail(out, FailureKind::NoDevice); break;
    }
  }
};

// Finds the device: the primary identifiers once, then the secondary ones
// with a wait before each attempt. Reports the failure itself.
bool FindDevice(UpgradeContext& ctx, TargetType target, DeviceInfo& info, TargetOutcome& out,
                UpgradeObserver& observer) {
  const PackageSettings& s = ctx.state.Settings;
  const auto selector = static_cast<std::uint8_t>(target);
  SearchNotes notes;
  // The first failed identification: a device that was found but did not
  // answer says more than a later search that finds nothing.
  TargetOutcome unidentified;
  // Returns whether the device answered both questions; a failed question
  // is noted in `out` for the case that no later attempt succeeds.
  const auto identify = [&](LastFailure& last) {
    if (out.step != UpgradeStep::Identifying) {
      out.step = UpgradeStep::Identifying;
      observer.StepBegins(target, UpgradeStep::Identifying);
    }
    TargetOutcome attempt;
    attempt.step = UpgradeStep::Identifying;
    if (ctx.iap.GetFirmwareCnt_KEZ() == 0) {
      last = LastFailure::Identification;
      DeviceCommandFailed(ctx, attempt, "identification");
    } else if (ctx.iap.GetDevInfo(selector, &info) == 0) {
      last = LastFailure::DeviceInformation;
      DeviceCommandFailed(ctx, attempt, "device information");
    } else {
      return true;
    }
    out.failure = attempt.failure;
    out.command = attempt.command;
    if (unidentified.failure == FailureKind::None) unidentified = attempt;
    return false;
  };

  LastFailure last = LastFailure::None;
  if (ctx.iap.SearchDevChipType(s.ChipType, s.PrimaryVid, s.PrimaryPid) != 0) {
    if (identify(last)) return true;
  } else {
    notes.Note(ctx.iap);
  }

  for (int attempts = 0; attempts < kMaxSecondaryAttempts;) {
    ctx.sleep(kSecondarySearchWait);
    if (ctx.iap.SearchDevChipType(s.ChipType, s.SecondaryVid, s.SecondaryPid) == 0) {
      notes.Note(ctx.iap);
      out.step = UpgradeStep::Searching;
      out.failure = FailureKind::None;
      out.command.clear();
      if (notes.outcome == IAPEXT_SEARCH_NONE && unidentified.failure != FailureKind::None) {
        out.step = UpgradeStep::Identifying;
        out.failure = unidentified.failure;
        out.command = unidentified.command;
      } else {
        notes.Tell(out);
      }
      UserMessage message = msg::Failure(ctx.state, msg::kDeviceNotConnected);
      out.message = message.text;
      if (!message.chinese) message.caption = msg::kCaptionInfo;
      observer.TargetTells(target, out.step, message);
      return false;
    }
    ++attempts;
    if (identify(last)) return true;
  }
  Report(ctx, target,
         last == LastFailure::Identification ? msg::kNoFirmwareDownload : msg::kDeviceInfoFailed,
         &out);
  return false;
}

// Where the header puts the image now in ImageBuffer.
struct ImageView {
  std::uint8_t imageFormat = 0;
  std::uint16_t startAddress = 0;
  std::uint32_t imageLength = 0;
  const std::uint8_t* imageData = nullptr;
};

// The header as far as it can be trusted: the buffer is fixed at
// kImageBufferSize (anything else is a broken state that must not reach the
// header reads), and conversion, programming and verification all read
// ImageLength bytes from ImageData, so a header that claims more than the
// buffer holds is refused. Reports the failure itself.
std::optional<ImageView> ReadImageHeader(UpgradeContext& ctx, TargetType target,
                                         TargetOutcome* out = nullptr) {
  const PackageState& state = ctx.state;
  if (state.ImageBuffer.size() != kImageBufferSize) {
    Report(ctx, target, msg::kImageTooLong, out);
    return std::nullopt;
  }
  const std::uint8_t* buffer = state.ImageBuffer.data();
  ImageView view;
  view.imageFormat = buffer[header::kImageFormat];
  view.startAddress = ReadU16(buffer + header::kStartAddress);
  view.imageLength = ReadU32(buffer + header::kImageLength);
  view.imageData = buffer + header::kImageData;
  if (view.imageLength > kMaxImageLength) {
    Report(ctx, target, msg::kImageTooLong, out);
    return std::nullopt;
  }
  return view;
}

struct FlatImage {
  std::uint32_t length = 0;
  std::uint8_t identification = 0;
};

// The flat image's length and identification byte, converting a HEX image
// into a work area of its own. Reports the failure itself.
std::optional<FlatImage> Flatten(UpgradeContext& ctx, TargetType target, const ImageView& view,
                                 TargetOutcome* out = nullptr) {
  FlatImage flat;
  if (view.imageFormat == 1) {
    flat.length = view.imageLength;
    flat.identification = view.imageData[kIdentificationOffset];
    return flat;
  }
  // Only a HEX image needs the work area; HexToBin clears it whole before
  // converting, so whatever it leaves unwritten is a defined 0.
  std::unique_ptr<std::uint8_t[]> workArea;
  try {
    workArea = std::make_unique_for_overwrite<std::uint8_t[]>(kHexWorkAreaSize);
  } catch (const std::bad_alloc&) {
    Report(ctx, target, msg::kWorkAreaFailed, out);
    return std::nullopt;
  }
  std::uint32_t end = 0;
  std::uint32_t lowest = 0;
  if (HexToBin(view.imageData, view.imageLength, workArea.get(), end, lowest) == 0 ||
      end < lowest || end > kHexWorkAreaSize ||
      lowest + kIdentificationOffset >= kHexWorkAreaSize) {
    Report(ctx, target, msg::kHexToBinFailed, out);
    return std::nullopt;
  }
  flat.length = end - lowest;
  flat.identification = workArea[lowest + kIdentificationOffset];
  return flat;
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

bool SameGeneration(std::uint8_t identification, std::uint8_t chipCode) {
  return (identification >> 4) == (chipCode >> 4);
}

bool DescriptorTooLong(const PackageSettings& s) {
  return s.SetDescriptor != 0 && s.DescriptorLength > kMaxDescriptorLength;
}

std::uint16_t EffectiveStartAddress(std::uint16_t startAddress) {
  return startAddress == 0 ? kDefaultStartAddress : startAddress;
}

std::optional<std::string> FlashRangeProblem(std::uint16_t startAddress, std::uint32_t flatLength) {
  const std::uint32_t start = EffectiveStartAddress(startAddress);
  if (start % 16 != 0) {
    return "StartAddress " + Hex(start) +
           " is not a multiple of 16 (block frames address 16-byte units)";
  }
  // The devices write whole 32-bit words, so the padding is written too.
  const std::uint64_t end = static_cast<std::uint64_t>(start) + ((flatLength + 3ull) & ~3ull);
  if (end > kLastFlashAddress + 1ull) {
    return "the image runs to address " + Hex(end - 1) + ", past the last flash address " +
           Hex(kLastFlashAddress) + " (the block address would wrap into the boot area)";
  }
  return std::nullopt;
}

std::uint16_t EraseCount(std::uint32_t imageLength) {
  const std::uint32_t count = imageLength <= 0x30000u ? (imageLength + 0xFFFFu) / 65536u * 16u
                                                      : (imageLength + 0x3FFFu) / 16384u * 4u;
  return static_cast<std::uint16_t>(count);
}

int ProgressStartPosition(bool keyboardTargets, TargetType target) {
  return keyboardTargets ? DescribeTarget(target).progressStart : 0;
}

int CheckTargetImage(UpgradeContext& ctx, TargetType target) {
  const PackageSettings& s = ctx.state.Settings;
  const std::optional<ImageView> view = ReadImageHeader(ctx, target);
  if (!view) return 0;
  if (DescriptorTooLong(s)) {
    Report(ctx, target, msg::kSetDescriptorFailed);
    return 0;
  }
  const std::optional<FlatImage> flat = Flatten(ctx, target, *view);
  if (!flat) return 0;
  if (FlashRangeProblem(view->startAddress, flat->length)) {
    Report(ctx, target, msg::kImageAddressOutOfRange);
    return 0;
  }
  // The device information for the dongle's selector is the very record the
  // chip-type search accepts a device by, so its chip code is ChipType; the
  // keyboards' records are only known once the device answers.
  if (target == TargetType::Dongle && !SameGeneration(flat->identification, s.ChipType)) {
    Report(ctx, target, msg::kGenerationMismatch);
    return 0;
  }
  return 1;
}

int UpgradeTarget(UpgradeContext& ctx, TargetType target) {
  TargetOutcome outcome;
  return UpgradeTarget(ctx, target, outcome);
}

int UpgradeTarget(UpgradeContext& ctx, TargetType target, TargetOutcome& outcome) {
  BusyGuard busy(ctx.UpgradeBusy);
  UpgradeObserver& observer = ObserverOf(ctx);
  outcome = TargetOutcome{};
  outcome.target = target;
  outcome.resourceId = DescribeTarget(target).resourceId;
  const auto refuseInput = [&](const Words& text, std::string reason = {}) {
    Fail(outcome, FailureKind::InputRefused);
    Report(ctx, target, text, &outcome);
    outcome.inputReason = reason.empty() ? outcome.message : std::move(reason);
  };
  const auto inputRefused = [&] {
    Fail(outcome, FailureKind::InputRefused);
    outcome.inputReason = outcome.message;
  };
  // Names the step the target is in, for its observer and its outcome.
  const auto step = [&](UpgradeStep next) {
    outcome.step = next;
    observer.StepBegins(target, next);
  };
  const auto deviceFailed = [&](const Words& text, const char* question) {
    DeviceCommandFailed(ctx, outcome, question);
    Report(ctx, target, text, &outcome);
  };
  PackageState& state = ctx.state;
  const PackageSettings& s = state.Settings;
  // The image was checked with the whole package before the run; a failure
  // here still lies in the input, not in the device.
  const std::optional<ImageView> view = ReadImageHeader(ctx, target, &outcome);
  if (!view) {
    inputRefused();
    return 0;
  }

  DeviceInfo info{};
  step(UpgradeStep::Searching);
  if (!FindDevice(ctx, target, info, outcome, observer)) return 0;

  if (s.SetDescriptor != 0 || s.SetIds != 0) step(UpgradeStep::Configuring);
  if (s.SetDescriptor != 0) {
    if (DescriptorTooLong(s)) {
      refuseInput(msg::kSetDescriptorFailed);
      return 0;
    }
    outcome.change = DeviceChange::Reconfigured;
    if (ctx.iap.SetDevCHR(1, s.Descriptor.data(), s.DescriptorLength) == 0) {
      deviceFailed(msg::kSetDescriptorFailed, "USB descriptor");
      return 0;
    }
  }
  if (s.SetIds != 0) {
    outcome.change = DeviceChange::Reconfigured;
    if (ctx.iap.SetVIDPID(s.NewVid, s.NewPid) == 0) {
      deviceFailed(msg::kSetIdsFailed, "identifiers");
      return 0;
    }
  }

  const bool keyboardTargets =
      state.KeyboardAEnabled.load() != 0 || state.KeyboardBEnabled.load() != 0;
  observer.DownloadBegins(target, ProgressStartPosition(keyboardTargets, target));

  const std::optional<FlatImage> flat = Flatten(ctx, target, *view, &outcome);
  if (!flat) {
    inputRefused();
    return 0;
  }
  const std::uint16_t eraseCount = EraseCount(flat->length);
  if (const auto problem = FlashRangeProblem(view->startAddress, flat->length)) {
    refuseInput(msg::kImageAddressOutOfRange, *problem);
    return 0;
  }

  // An image for another hardware generation would leave the device without
  // working firmware.
  if (!SameGeneration(flat->identification, info.ChipCode[0])) {
    refuseInput(msg::kGenerationMismatch,
                "the image is for hardware generation " + Hex(flat->identification >> 4) +
                    ", the device is of generation " + Hex(info.ChipCode[0] >> 4));
    return 0;
  }

  const std::uint8_t* imageData = view->imageData;
  const std::uint32_t imageLength = view->imageLength;
  const std::uint8_t imageFormat = view->imageFormat;
  // One start for all three steps: the library reads address 0 as its
  // default only when programming and verifying, and would erase the boot
  // area from 0 while the image went to the default.
  const std::uint16_t startAddress = EffectiveStartAddress(view->startAddress);

  step(UpgradeStep::Erasing);
  outcome.change = DeviceChange::Erased;
  if (ctx.iap.Erase(startAddress, eraseCount) == 0) {
    deviceFailed(msg::kEraseFailed, "erase");
    return 0;
  }
  step(UpgradeStep::Writing);
  outcome.change = DeviceChange::PartlyWritten;
  if (ctx.iap.Program(imageData, imageLength, imageFormat, startAddress) == 0) {
    deviceFailed(msg::kDownloadFailed, "program");
    return 0;
  }
  step(UpgradeStep::Verifying);
  // The device keeps one target for every open handle: another program may
  // have selected another one since the search. Verifying checks the target
  // it names now, so it must be ours.
  DeviceInfo selected{};
  if (ctx.iap.GetDevInfo(static_cast<std::uint8_t>(target), &selected) == 0) {
    deviceFailed(msg::kVerifyFailed, "device information");
    return 0;
  }
  if (ctx.iap.Verify(imageData, imageLength, imageFormat, startAddress) == 0) {
    deviceFailed(msg::kVerifyFailed, "verify");
    return 0;
  }
  step(UpgradeStep::Finishing);
  if (ctx.iap.End() == 0) {
    deviceFailed(msg::kEndFailed, "end");
    return 0;
  }
  outcome.change = DeviceChange::Written;
  outcome.upgraded = true;
  observer.DownloadEnds(target);
  return 1;
}

}  // namespace kez
