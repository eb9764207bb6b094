// The state of one device's upgrade as the command line tells it: a row per
// target (enabled or not, its place among the enabled ones, its status and
// step, its progress, how it ended, where its device was), and what the run
// as a whole comes to (its exit status, what each target holds now, the
// reason and the target to recover). Pure: no output, no clock of its own
// (the time is passed in), no device; UpgradeReporter feeds it the engine's
// callbacks and hands what it holds to the JSON and text sinks.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "targets.h"
#include "upgrade_observer.h"

namespace kez::cli {

enum class TargetStatus { NotAttempted, Running, Upgraded, Failed };

struct TargetRow {
  TargetType type = TargetType::KeyboardA;
  const char* name = "";  // the table's label
  bool enabled = false;
  int index = 0;  // 1-based among the enabled targets
  TargetStatus status = TargetStatus::NotAttempted;
  UpgradeStep step = UpgradeStep::Loading;
  TargetOutcome outcome;       // once it has ended
  std::string message;         // the system's text for its failure
  std::string reason;          // reasons.h
  std::string port;            // where its device was, seen as its erase began
  bool othersPresent = false;  // other devices of the package were on the bus then
  int overall = 0;             // 0..100 over the whole target, never decreasing
  int phasePercent = 0;        // within the current step
  int lastJsonPercent = -1;    // the step's percent last given as a progress event
  int lastLinePercent = -1;    // the overall percent last given as a plain line
  std::chrono::steady_clock::time_point stepStart;
};

// The library counter's bands: erase 0..10, programming 10..55, verification
// 55..100; End leaves it at 100. Nothing for steps without a share.
struct CounterBand {
  int low;
  int high;
};
std::optional<CounterBand> CounterBandOf(UpgradeStep step);

// The step's name in the --json contract and in verbose lines.
const char* StepName(UpgradeStep step);
// The steps that are phases of the --json contract.
bool IsPhase(UpgradeStep step);
// The reason word (reasons.h) of a target's failure.
const char* ReasonOf(const TargetOutcome& outcome);
// The reason word of a run that never began, from its exit status.
const char* EarlyReason(int exitStatus);
// What a target holds after the run, as the result's "firmware" says it:
// "new", "incomplete" or "unchanged".
const char* FirmwareWord(bool upgraded, const TargetOutcome& outcome);

// The command that recovers a target: `base` (the same upgrade, every input
// repeated), at the port its device was on when a plain upgrade would not be
// confined to it.
std::string RecoveryCommand(const std::string& base, bool portChosen, const TargetRow& row);

// One target's part of the summary.
struct SummaryEntry {
  const TargetRow* row = nullptr;
  const char* firmware = "unchanged";  // FirmwareWord, or "unknown"
  bool unconfirmed = false;            // upgraded, but another program may have changed it after
  bool recovery = false;               // the result names its recovery command
};

// What the run comes to, once it ended.
struct RunSummary {
  int exitStatus = 0;
  bool attempted = false;  // a target of the run began
  // Another program was caught answering after this run changed the
  // device: what went where cannot be told, for any target.
  bool unknownFirmware = false;
  std::vector<SummaryEntry> entries;         // the enabled targets, in run order
  std::vector<const TargetRow*> incomplete;  // left without complete firmware
  const TargetRow* firstFailed = nullptr;
  std::map<std::string, std::vector<std::string>> held;  // firmware word: targets
  std::string reason;                                    // the run's reason word; "" for none
  int runPercent = 0;                                    // 0..100 over every enabled target
};

class UpgradeRunState {
 public:
  UpgradeRunState();

  // The run's targets: `enabled` tells which the loaded package enables.
  void TakeTargets(const std::function<bool(TargetType)>& enabled);
  void RunBegins() { runBegan_ = true; }
  bool RunBegan() const { return runBegan_; }

  TargetRow* Find(TargetType target);
  // The target that has begun and not ended, if any.
  TargetRow* Current();
  const std::array<TargetRow, kTargets.size()>& Rows() const { return rows_; }
  int Count() const { return count_; }
  // Between a target's erase and its end: the device holds no complete
  // firmware.
  bool InSpan() const { return inSpan_; }

  // "keyboard A (1 of 3)".
  std::string Label(const TargetRow& row) const;
  // The label padded with blanks to the widest label among the enabled
  // targets, so that what follows it lines up from target to target.
  std::string PaddedLabel(const TargetRow& row) const;

  // The system's first error text not yet given to a target.
  void TakeErrorText(const std::string& text);
  const std::string& PendingMessage() const { return pendingMessage_; }

  TargetRow* BeginTarget(TargetType target, std::chrono::steady_clock::time_point now);
  // The step begins; from the erase on, the run is in the target's span.
  TargetRow* BeginStep(TargetType target, UpgradeStep step,
                       std::chrono::steady_clock::time_point now);
  // The library's progress counter, read now, for the running target.
  void TakeCounter(TargetRow& row, int counter);
  // Whether the running step's percent rose since the last progress event
  // (and takes it as given).
  bool ProgressWorthAnEvent(TargetRow& row);
  // Whether the overall percent moved enough for a plain line (or the step
  // changed), and takes it as given.
  bool PlainLineDue(TargetRow& row, bool stepChanged);
  TargetRow* EndTarget(const TargetOutcome& outcome);
  // A target cut off by an interrupt outside its span.
  void EndInterrupted(TargetRow& row);

  // Whether any target of this run erased, wrote or reconfigured the device.
  bool DeviceChanged() const;
  // The exit status (exit_codes.h) of a run that ended with `runResult`
  // (RunUpgrade's), `interrupted` or not.
  int ExitStatus(int runResult, bool interrupted) const;
  // Sums the run up with this exit status; a target still running is taken
  // as cut off by an interrupt. `earlyReason`: a run that never began.
  RunSummary Summarize(int exitStatus, const std::string& earlyReason);

 private:
  std::array<TargetRow, kTargets.size()> rows_;
  int count_ = 0;
  TargetType current_ = TargetType::KeyboardA;
  bool running_ = false;  // a target has begun and not ended
  bool runBegan_ = false;
  bool inSpan_ = false;
  std::string pendingMessage_;
};

}  // namespace kez::cli
