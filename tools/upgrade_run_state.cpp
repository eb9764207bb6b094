/*
 * Tracks a run as one row per entry of kTargets, each going from NotAttempted through Running to
 * Upgraded or Failed. TakeTargets numbers the rows, BeginTarget and BeginStep place the run,
 * TakeCounter turns the library's counter into percents, and EndTarget or EndInterrupted settles
 * the row; ExitStatus and Summarize then judge the run from what the rows hold. Error text that
 * arrives before a target ends waits in pendingMessage_ for it. Nothing here takes a lock, so the
 * caller must serialise the calls. Row pointers handed out point into rows_ and live no longer
 * than this object.
 */
#include "upgrade_run_state.h"

#include <algorithm>

#include "exit_codes.h"
#include "reasons.h"
#include "text_safety.h"

namespace kez::cli {

// Neighbouring bands share their boundary, so a counter still at 10 when writing begins is already
// in range and counts as 0 percent of that step. Finishing's band has no width, which TakeCounter
// has to allow for before it divides.
std::optional<CounterBand> CounterBandOf(UpgradeStep step) {
  switch (step) {
    case UpgradeStep::Erasing: return CounterBand{0, 10};
    case UpgradeStep::Writing: return CounterBand{10, 55};
    case UpgradeStep::Verifying: return CounterBand{55, 100};
    case UpgradeStep::Finishing: return CounterBand{100, 100};
    default: return std::nullopt;
  }
}

const char* StepName(UpgradeStep step) {
  switch (step) {
    case UpgradeStep::Loading: return "loading";
    case UpgradeStep::Searching: return "searching";
    case UpgradeStep::Configuring: return "configuring";
    case UpgradeStep::Erasing: return "erasing";
    case UpgradeStep::Writing: return "writing";
    case UpgradeStep::Verifying: return "verifying";
    case UpgradeStep::Finishing: return "finishing";
    case UpgradeStep::Identifying: return "identifying";
  }
  return "?";
}

// Not the same set as the steps with a counter band: Searching passes here but has no band.
bool IsPhase(UpgradeStep step) {
  return step != UpgradeStep::Loading && step != UpgradeStep::Configuring &&
         step != UpgradeStep::Identifying;
}

// DeviceRefused is the one failure that also depends on the step, so outcome.step must be filled
// in before this is called.
const char* ReasonOf(const TargetOutcome& o) {
  switch (o.failure) {
    case FailureKind::None: return "";
    case FailureKind::NoDevice: return reason::kNoDevice;
    case FailureKind::NotAnswering: return reason::kNotAnswering;
    case FailureKind::InUse: return reason::kInUse;
    case FailureKind::NoPermission: return reason::kNoPermission;
    case FailureKind::NoBus: return reason::kNoBus;
    case FailureKind::InputRefused: return reason::kInput;
    case FailureKind::DeviceRefused:
      // Asked what it is, it answered as none of the package's devices.
      return o.step == UpgradeStep::Identifying ? reason::kDeviceAnswer : reason::kRefused;
    case FailureKind::TransferTimedOut: return reason::kTimeout;
    case FailureKind::DeviceGone: return reason::kGone;
    case FailureKind::Interrupted: return reason::kInterrupted;
    case FailureKind::TooManyFiles: return reason::kTooManyFiles;
    case FailureKind::OtherProgram: return reason::kOtherProgram;
  }
  return reason::kRefused;
}

const char* EarlyReason(int exitStatus) {
  switch (exitStatus) {
    case kExitInputRefused: return reason::kInput;
    case kExitNoDevice: return reason::kNoDevice;
    case kExitInUse: return reason::kInUse;
    case kExitAmbiguous: return reason::kAmbiguous;
    case kExitInterrupted: return reason::kInterrupted;
    case kExitTooManyFiles: return reason::kTooManyFiles;
    case kExitUsage: return reason::kUsage;
    case kExitOk: return "";
    default: return reason::kRefused;
  }
}

// The order of the tests decides: a failed target whose change is Written still counts as "new",
// because that is asked before FirmwareIncomplete.
const char* FirmwareWord(bool upgraded, const TargetOutcome& o) {
  if (upgraded || o.change == DeviceChange::Written) return "new";
  if (o.FirmwareIncomplete()) return "incomplete";
  return "unchanged";
}

// With no port recorded the base command comes back unchanged, even when other devices were
// present.
std::string RecoveryCommand(const std::string& base, bool portChosen, const TargetRow& row) {
  std::string command = base;
  if ((row.othersPresent || portChosen) && !row.port.empty())
    command += " --port " + CommandWord(row.port);
  return command;
}

UpgradeRunState::UpgradeRunState() {
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    rows_[i].type = kTargets[i].type;
    rows_[i].name = kTargets[i].label;
  }
}

// Counting restarts at each call, but a disabled row's index is not touched. On a first call with
// three rows and the middle one disabled, the indexes are 1, 0 and 2 and count_ is 2.
void UpgradeRunState::TakeTargets(const std::function<bool(TargetType)>& enabled) {
  count_ = 0;
  for (TargetRow& row : rows_) {
    row.enabled = enabled(row.type);
    if (row.enabled) row.index = ++count_;
  }
}

TargetRow* UpgradeRunState::Find(TargetType target) {
  for (TargetRow& row : rows_) {
    if (row.type == target) return &row;
  }
  return nullptr;
}

// current_ keeps its last value after a target ends, so running_ must be asked first.
TargetRow* UpgradeRunState::Current() { return running_ ? Find(current_) : nullptr; }

std::string UpgradeRunState::Label(const TargetRow& row) const {
  return std::string(row.name) + " (" + std::to_string(row.index) + " of " +
         std::to_string(count_) + ")";
}

std::string UpgradeRunState::PaddedLabel(const TargetRow& row) const {
  std::size_t widest = 0;
  for (const TargetRow& other : rows_) {
    if (other.enabled) widest = std::max(widest, Label(other).size());
  }
  std::string label = Label(row);
  // A disabled row is left out of widest and may be longer than it; without this test the unsigned
  // subtraction would wrap round to a huge padding.
  if (label.size() < widest) label.append(widest - label.size(), ' ');
  return label;
}

// The first text wins and later ones are dropped until EndTarget clears it.
void UpgradeRunState::TakeErrorText(const std::string& text) {
  if (pendingMessage_.empty()) pendingMessage_ = text;
}

TargetRow* UpgradeRunState::BeginTarget(TargetType target,
                                        std::chrono::steady_clock::time_point now) {
  TargetRow* row = Find(target);
  if (row == nullptr) return nullptr;
  current_ = target;
  running_ = true;
  row->status = TargetStatus::Running;
  row->stepStart = now;
  return row;
}

TargetRow* UpgradeRunState::BeginStep(TargetType target, UpgradeStep step,
                                      std::chrono::steady_clock::time_point now) {
  TargetRow* row = Find(target);
  if (row == nullptr) return nullptr;
  row->step = step;
  row->stepStart = now;
  row->phasePercent = 0;
  // -1 lies below every percent, so the new step's 0 already counts as a rise in
  // ProgressWorthAnEvent.
  row->lastJsonPercent = -1;
  // From the erase on, the device holds no complete firmware until End.
  if (step == UpgradeStep::Erasing) inSpan_ = true;
  return row;
}

void UpgradeRunState::TakeCounter(TargetRow& row, int counter) {
  if (row.status != TargetStatus::Running) return;
  const auto band = CounterBandOf(row.step);
  if (!band) return;
  // A counter outside the step's band is left over from the step (or the
  // target) before: the step has not moved it yet.
  const int value = counter >= band->low && counter <= band->high ? counter : band->low;
  // Writing with the counter at 28 gives (28 - 10) * 100 / 45 = 40. A band without width gives 0
  // instead of dividing by zero.
  const int percent =
      band->high > band->low ? (value - band->low) * 100 / (band->high - band->low) : 0;
  row.phasePercent = std::max(row.phasePercent, percent);
  row.overall = std::max(row.overall, value);
}

bool UpgradeRunState::ProgressWorthAnEvent(TargetRow& row) {
  // Searching has no share of the counter: its phase event says it all.
  const bool phase = CounterBandOf(row.step).has_value() && row.status == TargetStatus::Running;
  // Finishing stays at 0 percent while it runs, so it yields one event and then no more.
  if (!phase || row.phasePercent <= row.lastJsonPercent) return false;
  row.lastJsonPercent = row.phasePercent;
  return true;
}

bool UpgradeRunState::PlainLineDue(TargetRow& row, bool stepChanged) {
  // After a line at 20 the next is due at 30, unless the step changes first.
  if (!stepChanged && row.overall < row.lastLinePercent + 10) return false;
  row.lastLinePercent = row.overall;
  return true;
}

TargetRow* UpgradeRunState::EndTarget(const TargetOutcome& outcome) {
  TargetRow* row = Find(outcome.target);
  if (row == nullptr) return nullptr;
  row->outcome = outcome;
  row->step = outcome.step;
  row->message = outcome.message.empty() ? pendingMessage_ : outcome.message;
  // Runs after the message is settled, so the input reason can borrow the pending text too.
  if (row->outcome.failure == FailureKind::InputRefused && row->outcome.inputReason.empty()) {
    row->outcome.inputReason = row->message;
  }
  // Cleared even when the outcome brought its own message, so that an old text is not pinned on
  // the next target.
  pendingMessage_.clear();
  if (outcome.upgraded) {
    row->status = TargetStatus::Upgraded;
    row->overall = 100;
    row->phasePercent = 100;
  } else {
    row->status = TargetStatus::Failed;
    row->reason = ReasonOf(row->outcome);
  }
  // Cleared on failure as well: the span covers only a running target, and incomplete firmware is
  // remembered in the row's outcome.
  inSpan_ = false;
  running_ = false;
  return row;
}

// outcome.change is left as it was, so this suits only a target whose erase has not begun; after
// that the summary would judge the device by an outcome that never recorded the erase.
void UpgradeRunState::EndInterrupted(TargetRow& row) {
  row.status = TargetStatus::Failed;
  row.outcome.target = row.type;
  row.outcome.step = row.step;
  row.outcome.failure = FailureKind::Interrupted;
  row.reason = reason::kInterrupted;
  if (row.message.empty()) row.message = pendingMessage_;
  running_ = false;
}

bool UpgradeRunState::DeviceChanged() const {
  return std::any_of(rows_.begin(), rows_.end(), [](const TargetRow& row) {
    return row.status != TargetStatus::NotAttempted &&
           row.outcome.change != DeviceChange::Untouched;
  });
}

int UpgradeRunState::ExitStatus(int runResult, bool interrupted) const {
  // An interrupt outranks even a successful run; after it, any nonzero runResult means success.
  if (interrupted) return kExitInterrupted;
  if (runResult != 0) return kExitOk;
  if (!runBegan_) return kExitInputRefused;
  const TargetRow* failed = nullptr;
  for (const TargetRow& row : rows_) {
    if (row.status == TargetStatus::Failed) failed = &row;
  }
  // Once a device was changed, even by a target that was upgraded, a script
  // must not read the failure as one that left everything as it was.
  if (DeviceChanged() || failed == nullptr) return kExitFailed;
  switch (failed->outcome.failure) {
    case FailureKind::InputRefused: return kExitInputRefused;
    case FailureKind::InUse:
    case FailureKind::OtherProgram: return kExitInUse;
    case FailureKind::Interrupted: return kExitInterrupted;
    case FailureKind::TooManyFiles: return kExitTooManyFiles;
    // Not found, not answering, or not answering as one of ours: nothing
    // was changed.
    default: return kExitNoDevice;
  }
}

// Not const, because rows still running are settled here. The summary holds pointers into rows_,
// so it must not outlive this object.
RunSummary UpgradeRunState::Summarize(int exitStatus, const std::string& earlyReason) {
  RunSummary summary;
  summary.exitStatus = exitStatus;
  bool otherProgram = false;
  for (const TargetRow& row : rows_) {
    summary.attempted |= row.enabled && row.status != TargetStatus::NotAttempted;
    otherProgram |=
        row.status == TargetStatus::Failed && row.outcome.failure == FailureKind::OtherProgram;
  }
  // The device keeps one target selection for every program that talks to
  // it: once another program was caught answering and this run had erased or
  // written, what went where cannot be told, for any target.
  summary.unknownFirmware = otherProgram && DeviceChanged();
  int percents = 0;
  for (TargetRow& row : rows_) {
    if (!row.enabled) continue;
    // Settled before the entry is built, so that the firmware word, firstFailed and the recovery
    // flag below see a failed row.
    if (row.status == TargetStatus::Running) {
      // Still running here: cut off by an interrupt.
      row.status = TargetStatus::Failed;
      row.reason = reason::kInterrupted;
      row.outcome.failure = FailureKind::Interrupted;
    }
    SummaryEntry entry;
    entry.row = &row;
    entry.firmware = summary.unknownFirmware
                         ? "unknown"
                         : FirmwareWord(row.status == TargetStatus::Upgraded, row.outcome);
    summary.held[entry.firmware].push_back(row.name);
    // If one target was upgraded and a later one failed with OtherProgram, the first is listed as
    // "unknown" and unconfirmed although its own status stays Upgraded.
    entry.unconfirmed = row.status == TargetStatus::Upgraded && summary.unknownFirmware;
    if (row.status == TargetStatus::Failed) {
      if (summary.firstFailed == nullptr) summary.firstFailed = &row;
      if (row.outcome.FirmwareIncomplete()) {
        summary.incomplete.push_back(&row);
        entry.recovery = true;
      } else {
        // A failed target whose firmware is not incomplete needs recovery only when nobody can
        // tell what it holds.
        entry.recovery = summary.unknownFirmware;
      }
    }
    percents += row.status == TargetStatus::Upgraded ? 100 : row.overall;
    summary.entries.push_back(entry);
  }
  // Rounded down: targets at 100, 55 and 0 give 155 / 3 = 51. A run without enabled targets gives
  // 0.
  summary.runPercent = count_ > 0 ? percents / count_ : 0;
  // The first failed target's reason comes before the caller's word, and the exit status fills in
  // when both are empty. The interrupt is tested last so that it replaces whatever was found.
  summary.reason = summary.firstFailed != nullptr ? summary.firstFailed->reason : earlyReason;
  if (summary.reason.empty()) summary.reason = EarlyReason(exitStatus);
  if (exitStatus == kExitInterrupted) summary.reason = reason::kInterrupted;
  return summary;
}

}  // namespace kez::cli
