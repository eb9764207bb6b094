// The words of --json's "reason": one list, for every event and result that
// carries one. Scripts match on them: never reword one; new words are added.
// They are never translated.
#pragma once

#include <array>

namespace kez::cli {

// The first event of every --json stream carries it as "version"; it grows
// when an event's meaning changes (new keys and words leave it as it is).
inline constexpr int kJsonVersion = 3;

struct ReasonWord {
  const char* word;
  const char* meaning;
};

namespace reason {
inline constexpr char kTimeout[] = "timeout";
inline constexpr char kRefused[] = "refused";
inline constexpr char kBusy[] = "busy";
inline constexpr char kGone[] = "gone";
inline constexpr char kNoDevice[] = "no device";
inline constexpr char kInUse[] = "in use";
inline constexpr char kInput[] = "input";
inline constexpr char kInterrupted[] = "interrupted";
inline constexpr char kDeviceAnswer[] = "device answer";
inline constexpr char kNotAnswering[] = "not answering";
inline constexpr char kNoPermission[] = "no permission";
inline constexpr char kNoBus[] = "no bus";
inline constexpr char kAmbiguous[] = "ambiguous";
inline constexpr char kNoSuchPort[] = "no such port";
inline constexpr char kUsage[] = "usage";
inline constexpr char kFile[] = "file";
inline constexpr char kTooManyFiles[] = "too many files";
inline constexpr char kOtherProgram[] = "other program";
inline constexpr char kOlder[] = "older";
}  // namespace reason

inline constexpr std::array<ReasonWord, 19> kReasonWords{{
    {reason::kTimeout, "the device did not answer a command in time"},
    {reason::kRefused, "the device, or the system, refused a command"},
    {reason::kBusy, "the device stayed busy"},
    {reason::kGone, "the device went away during the exchange"},
    {reason::kNoDevice, "no device of the package is present"},
    {reason::kInUse, "the device is held by another program"},
    {reason::kInput, "the package or an image was refused; nothing was sent"},
    {reason::kInterrupted, "a signal stopped the run"},
    {reason::kDeviceAnswer, "the device answered, but not as one of the package's devices"},
    {reason::kNotAnswering, "a device is present but did not answer what it is"},
    {reason::kNoPermission, "a device is present but this user may not open it"},
    {reason::kNoBus, "IAP_VHID_DIR names no usable directory"},
    {reason::kAmbiguous, "several devices are present and none was chosen"},
    {reason::kNoSuchPort, "no device is at the port chosen with --port or IAP_PORT"},
    {reason::kUsage, "the command line was refused"},
    {reason::kFile, "a file could not be read or written"},
    {reason::kTooManyFiles, "a device is present but too many files are open to open it"},
    {reason::kOtherProgram,
     "a reply to another question came: another program is talking to the device"},
    {reason::kOlder,
     "the bundle is older than the program's own firmware or the trust directory's floor; "
     "nothing was sent (--allow-older flashes it)"},
}};

}  // namespace kez::cli
