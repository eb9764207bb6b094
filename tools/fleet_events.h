// The --json event contract: the names of the events and of their fields, as
// the upgrade writes them and as --all and --watch read their children's
// lines back. Both sides spell them from here, so a renamed event cannot
// leave one side reading what the other no longer writes. The values of
// the fields (reason words, target labels, step names) are the contract's
// too: reasons.h and targets.h hold them.
#pragma once

namespace kez::cli::events {

// Every event: what it is; the first one of a stream also carries the
// stream's version (kJsonVersion), and --all and --watch add the port of
// the device it is about.
inline constexpr char kEvent[] = "event";
inline constexpr char kVersion[] = "version";
inline constexpr char kPort[] = "port";

// The events of one device's upgrade, in the order they come.
inline constexpr char kStart[] = "start";        // the run's firmware and targets
inline constexpr char kDevices[] = "devices";    // a refused choice: the devices to choose from
inline constexpr char kTarget[] = "target";      // a target begins or ends (kState)
inline constexpr char kPhase[] = "phase";        // a target's step begins
inline constexpr char kProgress[] = "progress";  // within a step
inline constexpr char kMessage[] = "message";    // the system's text, as the window boxes it
inline constexpr char kWarning[] = "warning";    // something a script must see
inline constexpr char kResult[] = "result";      // the last event of every stream, once
// --all and --watch: a child's result, with its port, as their own streams
// carry it (their one kResult is the bench's own, last).
inline constexpr char kDeviceResult[] = "device_result";
// --watch: a device's attempt ended; the running tally.
inline constexpr char kTally[] = "tally";

// Fields.
inline constexpr char kState[] = "state";  // of kTarget: kBegin or kEnd
inline constexpr char kBegin[] = "begin";
inline constexpr char kEnd[] = "end";
inline constexpr char kIndex[] = "index";  // 1-based among the run's targets
inline constexpr char kCount[] = "count";
inline constexpr char kTargetName[] = "target";
inline constexpr char kPhaseName[] = "phase";
inline constexpr char kPercent[] = "percent";  // of kProgress: within its step
inline constexpr char kOverall[] = "overall";  // of kProgress: within its whole target
inline constexpr char kCaption[] = "caption";
inline constexpr char kText[] = "text";
inline constexpr char kLanguage[] = "language";
inline constexpr char kWhat[] = "what";
inline constexpr char kStatus[] = "status";
inline constexpr char kStep[] = "step";
inline constexpr char kReason[] = "reason";
inline constexpr char kMessageText[] = "message";
inline constexpr char kTargets[] = "targets";
inline constexpr char kIncomplete[] = "incomplete";
inline constexpr char kRecovery[] = "recovery";
inline constexpr char kExitStatus[] = "exit_status";
inline constexpr char kDetail[] = "detail";
inline constexpr char kUpgraded[] = "upgraded";
inline constexpr char kFailed[] = "failed";
inline constexpr char kLeftIncomplete[] = "left_incomplete";
inline constexpr char kContinues[] = "continues";
inline constexpr char kMovedTo[] = "moved_to";
inline constexpr char kIgnored[] = "ignored";

// The caption of the system's error texts (kMessage's kCaption).
inline constexpr char kErrorCaption[] = "Error";

}  // namespace kez::cli::events
