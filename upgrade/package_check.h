// The whole package checked before anything is sent to any device, so that
// a spoilt image of a later target cannot leave the earlier ones upgraded
// and the set on different firmware.
#pragma once

#include "upgrade_context.h"

namespace kez {

// Loads every enabled target's image in the order the run takes them
// (keyboard A, keyboard B, dongle), checks that its resource holds the whole
// image, and runs the checks of CheckTargetImage on it. 1 when all pass. Otherwise 0 after the
// first failing target has been reported exactly as the run would report it: the load's or the
// check's own message, then the target's numbered failure. Talks to no device. ImageBuffer
// afterwards holds the last image loaded; each target of the run loads its image again. On 0,
// `refused` (when given) names the failing target.
int CheckPackage(UpgradeContext& ctx, TargetType* refused = nullptr);

}  // namespace kez
