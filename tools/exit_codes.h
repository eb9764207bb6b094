// kez-iaptool's exit statuses. Scripts depend on them: never renumber.
#pragma once

namespace kez::cli {

inline constexpr int kExitOk = 0;
// The upgrade failed after a device was changed (erased or written).
inline constexpr int kExitFailed = 1;
// Usage error: the argument parser's message, or an unknown subcommand.
inline constexpr int kExitUsage = 2;
// No matching device.
inline constexpr int kExitNoDevice = 3;
// Input refused before anything was sent: unreadable, spoilt or out-of-range
// package, image or file.
inline constexpr int kExitInputRefused = 4;
// The device is held by another program.
inline constexpr int kExitInUse = 5;
// More than one matching device and nothing said which.
inline constexpr int kExitAmbiguous = 6;
// Interrupted by a signal.
inline constexpr int kExitInterrupted = 130;

}  // namespace kez::cli
