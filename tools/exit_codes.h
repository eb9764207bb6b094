// kez-iaptool's exit statuses, stated once: --help, each subcommand's help
// that lists them, the man page and the README's table all follow this
// table. Scripts depend on the numbers: never renumber.
#pragma once

#include <array>

namespace kez::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDevice = 3;
inline constexpr int kExitInputRefused = 4;
inline constexpr int kExitInUse = 5;
inline constexpr int kExitAmbiguous = 6;
inline constexpr int kExitTooManyFiles = 7;
inline constexpr int kExitRecordLost = 8;
inline constexpr int kExitInterrupted = 130;

// The subcommands, as a set of bits.
enum Subcommand : unsigned {
  kCmdPack = 1u << 0,
  kCmdInspect = 1u << 1,
  kCmdHex2Bin = 1u << 2,
  kCmdCaps = 1u << 3,
  kCmdUpgrade = 1u << 4,
  kCmdList = 1u << 5,
  kCmdInfo = 1u << 6,
  kCmdKeys = 1u << 7,
};
struct SubcommandName {
  Subcommand bit;
  const char* name;
};
// In the order --help lists them.
inline constexpr std::array<SubcommandName, 8> kSubcommandNames{{{kCmdPack, "pack"},
                                                                 {kCmdInspect, "inspect"},
                                                                 {kCmdHex2Bin, "hex2bin"},
                                                                 {kCmdCaps, "caps"},
                                                                 {kCmdUpgrade, "upgrade"},
                                                                 {kCmdList, "list"},
                                                                 {kCmdInfo, "info"},
                                                                 {kCmdKeys, "keys"}}};
inline constexpr unsigned kAllSubcommands = (1u << kSubcommandNames.size()) - 1;

struct ExitStatus {
  int number;
  const char* name;      // a stable word for the status
  const char* meaning;   // plain text, one sentence without a final stop
  unsigned subcommands;  // which can end with it
};

inline constexpr std::array<ExitStatus, 10> kExitStatuses{{
    {kExitOk, "ok", "success (upgrade: every enabled target upgraded)", kAllSubcommands},
    {kExitFailed, "failed",
     "the upgrade failed once a device had been changed (a target erased, written or "
     "upgraded, or its identifiers rewritten), whatever failed then; list: the HID interfaces "
     "cannot be enumerated",
     kCmdUpgrade | kCmdList},
    {kExitUsage, "usage",
     "usage error (the argument parser's message, or an unknown subcommand or option; a --trace "
     "or --record file that cannot be written, refused before anything is sent)",
     kAllSubcommands},
    {kExitNoDevice, "no-device",
     "no matching device (none plugged in, none within --wait, or one that does not answer as "
     "ours; a --port or IAP_PORT where nothing is plugged in; IAP_VHID_DIR naming no usable "
     "directory, also for list)",
     kCmdUpgrade | kCmdInfo | kCmdList},
    {kExitInputRefused, "input-refused",
     "input refused before anything was sent: an unreadable or spoilt package, image or file, "
     "an image for another hardware generation, a bundle that does not verify, is not whole, is "
     "for another product or is older than allowed (without --allow-older), or plain files "
     "without --allow-unsigned",
     kAllSubcommands & ~kCmdList & ~kCmdKeys},
    {kExitInUse, "in-use", "the device is in use by another program", kCmdUpgrade | kCmdInfo},
    {kExitAmbiguous, "ambiguous", "more than one matching device and nothing said which",
     kCmdUpgrade | kCmdInfo},
    {kExitTooManyFiles, "too-many-files",
     "a device is plugged in but could not be opened: too many open files (raise the limit, "
     "e.g. with ulimit -n); nothing was changed",
     kCmdUpgrade},
    {kExitRecordLost, "record-lost",
     "every target (with --all, every device) was upgraded, but a --record line could not be "
     "written (the file's lock not had within a few seconds, or its write or flush failed); a "
     "run that failed keeps its own status",
     kCmdUpgrade},
    {kExitInterrupted, "interrupted",
     "interrupted (SIGINT, SIGTERM, SIGHUP), also after a device was changed", kCmdUpgrade},
}};

}  // namespace kez::cli
