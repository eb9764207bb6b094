// The single-target upgrade: find the device, optionally rewrite its USB
// descriptor and identifiers, check the image's hardware generation, then
// erase, program, verify and end, from the image now in ImageBuffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "upgrade_context.h"
#include "user_texts.h"
#include "upgrade_observer.h"

namespace kez {

// Waits before each search with the secondary identifiers, and how many
// attempts in which the device was found are made before giving up.
inline constexpr std::chrono::milliseconds kSecondarySearchWait{2000};
inline constexpr int kMaxSecondaryAttempts = 10;

// 1 when the target was erased, programmed, verified and ended; 0 after a
// failure, which has been reported with exactly one message. Runs on the
// worker's thread (the window's thread stays free for the message boxes).
// UpgradeBusy is 1 for the duration of the call and 0 again on every way out.
int UpgradeTarget(UpgradeContext& ctx, TargetType target);
// The same, also telling how the target ended (its step, the failure's kind,
// what was done to the device) in `outcome`.
int UpgradeTarget(UpgradeContext& ctx, TargetType target, TargetOutcome& outcome);

// The checks of UpgradeTarget that need no device, on the image now in
// ImageBuffer: header bounds, descriptor length, the work area, HEX
// conversion, the flash range the image would occupy, and for the dongle the generation check (its
// chip code is the package's ChipType). 1 when they pass; otherwise 0 after reporting exactly the
// message UpgradeTarget would show for that failure. Sends nothing.
int CheckTargetImage(UpgradeContext& ctx, TargetType target);

// Erase units (4,096 bytes) for an image of `imageLength` bytes: whole
// 64 KiB blocks up to 0x30000, whole 16 KiB blocks beyond. Computed in 32
// bits and truncated to the 16 bits the erase command carries.
std::uint16_t EraseCount(std::uint32_t imageLength);

// A header's StartAddress 0 stands for the library's default start, for the
// erase as much as for programming and verification.
inline constexpr std::uint16_t kDefaultStartAddress = 0x1000;
// Block frames carry bits 4-19 of the byte address: past this byte the
// address wraps to the boot area.
inline constexpr std::uint32_t kLastFlashAddress = 0xFFFFF;

// The address the erase, programming and verification all start from.
std::uint16_t EffectiveStartAddress(std::uint16_t startAddress);

// Why an image of `flatLength` bytes (before the padding to whole words)
// cannot be placed from `startAddress`: a start the 16-byte block address
// cannot name, or an end past kLastFlashAddress. Empty when it fits.
std::optional<std::string> FlashRangeProblem(std::uint16_t startAddress, std::uint32_t flatLength);

// Whether an image whose identification byte is `identification` is for
// the hardware generation of `chipCode` (only the high nibbles name it).
bool SameGeneration(std::uint8_t identification, std::uint8_t chipCode);

// A descriptor to set that is longer than the package's descriptor field.
bool DescriptorTooLong(const PackageSettings& s);

// Bar position shown at the start of a target's download.
int ProgressStartPosition(bool keyboardTargets, TargetType target);

}  // namespace kez
