// The three targets, each stated once: the engine, the command line (upgrade,
// info, inspect) and the benchmarks name, order and select targets through
// this table only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "package_state.h"
#include "resources.h"
#include "package_loader.h"
#include "user_texts.h"
#include "upgrade_context.h"

namespace kez {

struct TargetInfo {
  TargetType type;  // its value is the device-information selector
  // The target's key in package descriptions and in inspect --json.
  const char* name;
  // What people read; also upgrade --json's and info's "target".
  const char* label;
  std::uint8_t packageBit;  // in the package header's targets byte
  int resourceId;           // where its image comes from
  int keyboardSlot;         // the slot LoadKeyboardImage reads; -1: the package itself
  std::atomic<int> PackageState::*enabled;
  // Where the bar restarts for this target when keyboards are in the run.
  int progressStart;
  const Words& loadFailed;     // numbered failure: its image did not load
  const Words& upgradeFailed;  // numbered failure: its upgrade or check failed
  const Words& successTag;     // its part of the success message
};

// In the order a run takes them: keyboard A, keyboard B, dongle.
inline constexpr std::array<TargetInfo, 3> kTargets{{
    {TargetType::KeyboardA, "keyboard_a", "keyboard A", kTargetKeyboardABit, kKeyboardAResourceId,
     0, &PackageState::KeyboardAEnabled, 0, msg::kKeyboardALoadFailed, msg::kKeyboardAUpgradeFailed,
     msg::kKeyboardATag},
    {TargetType::KeyboardB, "keyboard_b", "keyboard B", kTargetKeyboardBBit, kKeyboardBResourceId,
     1, &PackageState::KeyboardBEnabled, 30, msg::kKeyboardBLoadFailed,
     msg::kKeyboardBUpgradeFailed, msg::kKeyboardBTag},
    {TargetType::Dongle, "dongle", "dongle", kTargetDongleBit, kPackageResourceId, -1,
     &PackageState::DongleEnabled, 50, msg::kDongleLoadFailed, msg::kDongleUpgradeFailed,
     msg::kDongleTag},
}};

inline constexpr const TargetInfo& DescribeTarget(TargetType type) {
  for (const TargetInfo& t : kTargets)
    if (t.type == type) return t;
  return kTargets[0];  // unreachable: every TargetType has a row
}

inline constexpr std::uint8_t TargetSelector(const TargetInfo& t) {
  return static_cast<std::uint8_t>(t.type);
}

// The table in the package header's bit order (dongle, keyboard A, keyboard B),
// which is also selector order: how a package's targets are listed.
inline constexpr std::array<const TargetInfo*, 3> TargetsBySelector() {
  std::array<const TargetInfo*, 3> sorted{};
  for (const TargetInfo& t : kTargets) sorted[TargetSelector(t) - 1] = &t;
  return sorted;
}

inline bool TargetEnabled(const PackageState& state, const TargetInfo& t) {
  return (state.*t.enabled).load() != 0;
}

// Brings the target's image into ImageBuffer: the dongle's is the package
// itself (which also takes over its settings), the keyboards' come from
// their slots. Only the header and the image are unscrambled
// (LoadExtent::ImageOnly).
PackageLoad LoadTargetImage(PackageState& state, const ResourceProvider& resources,
                            const TargetInfo& target);

}  // namespace kez
