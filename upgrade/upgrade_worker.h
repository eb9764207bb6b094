// The upgrade run over every enabled target (keyboard A, keyboard B, dongle)
// with its result reporting, and the Start logic shared by the window and the
// command line.
#pragma once

#include "upgrade_context.h"

namespace kez {

// One whole run on the caller's thread: loads each enabled target's image,
// upgrades it, reports success or the first numbered failure, then looks for
// the device again and tells the observer whether it is there. Sets WorkerActive on entry and
// clears it as its last step, also when something throws (nothing escapes).
// Returns 1 when every enabled target was upgraded (also when none is
// enabled), 0 after a reported failure.
int UpgradeWorker(UpgradeContext& ctx);

// The Start button: refused (0) while UpgradeBusy or WorkerActive is set;
// otherwise loads the package on the caller's thread (told to the observer;
// a refusal returns 0, no worker) and starts the one worker thread (1). WorkerActive is
// set before the thread exists, so a second Start can never start a second
// worker. Call from one thread (the window's).
int OnStart(UpgradeContext& ctx);

// OnStart and the worker on the caller's thread, for the command line and
// tests: 0 when refused, when the package cannot be loaded or when the run
// failed; 1 when every enabled target was upgraded.
int RunUpgrade(UpgradeContext& ctx);

}  // namespace kez
