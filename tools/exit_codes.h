// kez-iaptool's exit statuses, stated once: --help, each subcommand's help
// that lists them, the man page and the user's guide's table
// (docs/user-guide.md) all follow this table. Scripts depend on the numbers: never renumber.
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
// 128 + 2, the shell's convention for a program ended by SIGINT (signal 2); the table below gives
// the same number for SIGTERM and SIGHUP, so a script cannot tell the three apart by it.
inline constexpr int kExitInterrupted = 130;

// The subcommands, as a set of bits.
enum Subcommand : unsigned {
  // One bit per subcommand, so that sets are built with | and & ~. The bits run from 0 without a
  // gap, which kAllSubcommands relies on; their order here is independent of the order help uses.
  kCmdPack = 1u << 0,
  kCmdInspect = 1u << 1,
  kCmdHex2Bin = 1u << 2,
  kCmdCaps = 1u << 3,
  kCmdUpgrade = 1u << 4,
  kCmdList = 1u << 5,
  kCmdInfo = 1u << 6,
  kCmdKeys = 1u << 7,
};
// Ties one bit to the word typed for it. The number of these rows also sets the width of
// kAllSubcommands, so a new subcommand needs its row here as well as its bit.
struct SubcommandName {
  Subcommand bit;
  const char* name;
};
// In the order --help lists them: the upgrade first, then what helps it.
inline constexpr std::array<SubcommandName, 8> kSubcommandNames{{{kCmdUpgrade, "upgrade"},
                                                                 {kCmdList, "list"},
                                                                 {kCmdInfo, "info"},
                                                                 {kCmdKeys, "keys"},
                                                                 {kCmdInspect, "inspect"},
                                                                 {kCmdPack, "pack"},
                                                                 {kCmdHex2Bin, "hex2bin"},
                                                                 {kCmdCaps, "caps"}}};
// Eight names give (1u << 8) - 1 = 0xFF, exactly bits 0 to 7. A ninth bit without a name would be
// left out of this mask, and with it out of the rows below that start from "all subcommands".
inline constexpr unsigned kAllSubcommands = (1u << kSubcommandNames.size()) - 1;

// One row of the general table. The strings are literals, so the pointers stay valid for the whole
// run and nobody frees them.
struct ExitStatus {
  int number;
  const char* name;      // a stable word for the status
  const char* meaning;   // plain text, one sentence without a final stop
  unsigned subcommands;  // which can end with it
};

// The last member of a row says which subcommands can end with the status. A set can be written by
// subtraction: for input-refused, 0xFF without list (0x20) and keys (0x80) leaves 0x5F. A
// subcommand added later joins such a row by itself, while rows that name their bits must be
// extended by hand. The array's size is explicit: raised without a new row, it would leave an
// empty one with status 0 and null strings.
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
     kCmdUpgrade | kCmdInfo},
    {kExitRecordLost, "record-lost",
     "every target (with --all, every device) was upgraded, but a --record line could not be "
     "written (the file's lock not had within a few seconds, or its write or flush failed); a "
     "run that failed keeps its own status",
     kCmdUpgrade},
    {kExitInterrupted, "interrupted",
     "interrupted (SIGINT, SIGTERM, SIGHUP), also after a device was changed", kCmdUpgrade},
}};

// A status in the words that fit the subcommands it is said for, in their
// own help; the tool's help and the user's guide keep kExitStatuses' meaning.
struct ExitWording {
  // Matched against ExitStatus::number; several rows may share a number as long as their
  // subcommands differ.
  int number;
  // A set, so one wording can serve several subcommands at once.
  unsigned subcommands;
  const char* meaning;
};

// Holds only the wordings that differ from the general table; a pair without a row here falls back
// to that one. The usage rows, for example, cover hex2bin (0x04) and 0xFF & ~0x10 & ~0x04 = 0xEB,
// which leaves upgrade with the general text. Rows with the same number have no subcommand in
// common, so their order does not matter; an overlap would make the earlier row win.
inline constexpr std::array<ExitWording, 15> kExitWordings{{
    {kExitOk, kCmdUpgrade, "every enabled target upgraded"},
    {kExitOk, kAllSubcommands & ~kCmdUpgrade, "success"},
    {kExitFailed, kCmdUpgrade,
     "the upgrade failed once a device had been changed (a target erased, written or upgraded, "
     "or its identifiers rewritten), whatever failed then"},
    {kExitFailed, kCmdList, "the HID interfaces cannot be enumerated"},
    {kExitUsage, kCmdHex2Bin,
     "usage error (the argument parser's message, or an unknown option; a --trace file that "
     "cannot be written; binary output to a terminal without -o -)"},
    {kExitUsage, kAllSubcommands & ~kCmdUpgrade & ~kCmdHex2Bin,
     "usage error (the argument parser's message, or an unknown option; a --trace file that "
     "cannot be written)"},
    {kExitNoDevice, kCmdInfo,
     "no matching device (none plugged in, or one that does not answer; a --port or IAP_PORT "
     "where nothing is plugged in; IAP_VHID_DIR naming no usable directory)"},
    {kExitNoDevice, kCmdList, "IAP_VHID_DIR names no usable directory"},
    {kExitInputRefused, kCmdInfo,
     "the package or bundle given cannot be read, is not a package or does not verify"},
    {kExitInputRefused, kCmdInspect,
     "the package, image or bundle is refused: unreadable, spoilt, for another hardware "
     "generation, or a bundle that does not verify"},
    {kExitInputRefused, kCmdHex2Bin,
     "the HEX text cannot be read or is not Intel HEX the converter accepts, or the output "
     "cannot be written"},
    {kExitInputRefused, kCmdCaps,
     "the file cannot be read or is not a well-formed HID report descriptor"},
    {kExitInputRefused, kCmdPack,
     "the description or an image cannot be read or is refused, or the output cannot be written"},
    {kExitInUse, kCmdInfo, "the device is in use by another program"},
    {kExitAmbiguous, kCmdInfo, "more than one matching device and no --port said which"},
}};

// What `status` means for `subcommand` (one of its bits).
constexpr const char* ExitMeaning(const ExitStatus& status, unsigned subcommand) {
  // The first row with the same number and a shared bit wins. Status 3 for list (0x20) passes over
  // info's row (0x40) and stops at list's own; for upgrade (0x10) neither row matches and the loop
  // runs out.
  for (const ExitWording& w : kExitWordings)
    if (w.number == status.number && (w.subcommands & subcommand) != 0) return w.meaning;
  // Whether the subcommand can end with this status at all is not checked: record-lost asked for
  // pack still gets its general text. Callers that list statuses have to filter on
  // status.subcommands themselves.
  return status.meaning;
}

}  // namespace kez::cli
