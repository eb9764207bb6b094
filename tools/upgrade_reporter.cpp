#include "upgrade_reporter.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <nlohmann/json.hpp>

#include "McuProgramIAPExt.h"
#include "console.h"
#include "exit_codes.h"
#include "text_safety.h"
#include "upgrade/progress.h"
#include "upgrade/upgrade_messages.h"

namespace kez::cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The library counter's bands: erase 0..10, programming 10..55, verification
// 55..100; End leaves it at 100.
struct Band {
  int low;
  int high;
};

std::optional<Band> CounterBand(UpgradeStep step) {
  switch (step) {
    case UpgradeStep::Erasing: return Band{0, 10};
    case UpgradeStep::Writing: return Band{10, 55};
    case UpgradeStep::Verifying: return Band{55, 100};
    case UpgradeStep::Finishing: return Band{100, 100};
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
  }
  return "?";
}

// The steps that are phases of the --json contract.
bool IsPhase(UpgradeStep step) {
  return step != UpgradeStep::Loading && step != UpgradeStep::Configuring;
}

std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s",
                std::chrono::duration<double>(d).count());
  return text;
}

const char* TransferReason(int status) {
  switch (status) {
    case IAPEXT_XFER_TIMEOUT: return "timeout";
    case IAPEXT_XFER_REFUSED: return "refused";
    case IAPEXT_XFER_GONE: return "gone";
    case IAPEXT_XFER_NO_LINK: return "no device";
    case IAPEXT_XFER_ABORTED: return "interrupted";
    default: return nullptr;
  }
}

}  // namespace

UpgradeReporter::UpgradeReporter(const PackageState& state, ClaimAwareIapApi& iap, ReporterOptions options)
    : state_(state),
      iap_(iap),
      options_(options),
      humanTty_(CanRedraw(options.json ? stderr : stdout)),
      block_([this](const std::string& text) { Write(Human(), text); },
             [this] { return TerminalColumns(Human()); }, humanTty_) {
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    rows_[i].type = kTargets[i].type;
    rows_[i].name = kTargets[i].label;
  }
  ticker_ = std::thread([this] { TickLoop(); });
}

UpgradeReporter::~UpgradeReporter() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  std::lock_guard lock(mutex_);
  EndLine();
}

UpgradeReporter::Row* UpgradeReporter::Find(TargetType target) {
  for (Row& row : rows_) {
    if (row.type == target) return &row;
  }
  return nullptr;
}

UpgradeReporter::Row* UpgradeReporter::Current() { return running_ ? Find(current_) : nullptr; }

void UpgradeReporter::Write(std::FILE* stream, const std::string& text) {
  // Once a stream fails (its reader went away) it is left alone for the rest
  // of the run: the upgrade itself goes on.
  bool& broken = stream == stdout ? stdoutBroken_ : stderrBroken_;
  if (broken) return;
  if (std::fputs(text.c_str(), stream) < 0 || std::fflush(stream) != 0 || std::ferror(stream)) {
    broken = true;
  }
}

void UpgradeReporter::Emit(const std::string& jsonLine) {
  if (options_.json) Write(stdout, jsonLine);
}

void UpgradeReporter::EndLine() { block_.Close(); }

void UpgradeReporter::Print(std::FILE* stream, const std::string& text) {
  block_.Above(text, [this, stream](const std::string& line) { Write(stream, line); });
}

void UpgradeReporter::Verbose(const std::string& text) {
  if (!options_.verbose || options_.quiet) return;
  Print(stderr, "[" + Seconds(Clock::now() - started_) + "] " + text + "\n");
}

std::string UpgradeReporter::Label(const Row& row) const {
  return std::string(row.name) + " (" + std::to_string(row.index) + " of " +
         std::to_string(count_) + ")";
}

void UpgradeReporter::ShowMessage(const UiMessage& message) {
  std::lock_guard lock(mutex_);
  std::string text = message.text;
  // The only device matching is held by another program, or the virtual bus
  // is misnamed: say so instead of claiming nothing is plugged in.
  if (text == msg::kDeviceNotConnected.en || text == msg::kDeviceNotConnected.zh) {
    const int outcome = iap_.SearchOutcome();
    if (outcome == IAPEXT_SEARCH_IN_USE) {
      const long pid = iap_.HolderPid();
      text = "in use by another program";
      if (pid > 0) text += " (process " + std::to_string(pid) + ")";
    } else if (outcome == IAPEXT_SEARCH_NO_BUS) {
      const char* dir = std::getenv("IAP_VHID_DIR");
      text = "IAP_VHID_DIR names no usable directory: " + PrintableText(dir ? dir : "");
    }
  }
  Row* row = Current();
  if (row != nullptr && row->message.empty() && message.caption == msg::kCaptionError) {
    row->message = text;
  }
  std::FILE* out = message.caption == msg::kCaptionError ? stderr : Human();
  if (!options_.quiet || out == stderr) Print(out, message.caption + ": " + text + "\n");
  Emit(Dump({{"event", "message"},
             {"caption", message.caption},
             {"text", text},
             {"language", state_.UiLanguage.load() != 0 ? "zh" : "en"}}));
}

void UpgradeReporter::SetStatusText(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!options_.quiet) Print(Human(), "Status: " + text + "\n");
}

void UpgradeReporter::RunBegins() {
  std::lock_guard lock(mutex_);
  runBegan_ = true;
  TakeTargets();
  Json targets = Json::array();
  for (const Row& row : rows_) {
    if (row.enabled) targets.push_back(row.name);
  }
  const PackageSettings& s = state_.Settings;
  // The embedded package is vouched for by the program itself: neither
  // signed nor unsigned.
  const Json signedness = options_.origin == "bundle"  ? Json(true)
                          : options_.origin == "files" ? Json(false)
                                                       : Json();
  Emit(Dump({{"event", "start"},
             {"targets", targets},
             {"origin", options_.origin},
             {"signed", signedness},
             {"key_id", options_.keyId.empty() ? Json() : Json(options_.keyId)},
             {"package",
              {{"language", state_.UiLanguage.load() != 0 ? "zh" : "en"},
               {"chip_type", s.ChipType},
               {"primary", {{"vid", s.PrimaryVid}, {"pid", s.PrimaryPid}}},
               {"secondary", {{"vid", s.SecondaryVid}, {"pid", s.SecondaryPid}}},
               {"set_descriptor", s.SetDescriptor != 0},
               {"set_ids", s.SetIds != 0},
               {"new_ids", {{"vid", s.NewVid}, {"pid", s.NewPid}}}}}}));
  Verbose("package loaded: " + std::to_string(count_) + " target(s)");
}

void UpgradeReporter::TakeTargets() {
  count_ = 0;
  for (Row& row : rows_) {
    row.enabled = TargetEnabled(state_, DescribeTarget(row.type));
    if (row.enabled) row.index = ++count_;
  }
}

bool UpgradeReporter::StopBeforeTarget(TargetType target) {
  std::lock_guard lock(mutex_);
  if (stopRequested_) {
    const Row* row = Find(target);
    Verbose(std::string("stopping before ") + (row ? row->name : "the next target"));
  }
  return stopRequested_;
}

void UpgradeReporter::TargetBegins(TargetType target) {
  std::lock_guard lock(mutex_);
  Row* row = Find(target);
  if (row == nullptr) return;
  EndLine();
  current_ = target;
  running_ = true;
  row->status = Status::Running;
  row->stepStart = Clock::now();
  Emit(Dump({{"event", "target"},
             {"target", row->name},
             {"state", "begin"},
             {"index", row->index},
             {"count", count_}}));
  Verbose(Label(*row) + ": begins");
}

void UpgradeReporter::StepBegins(TargetType target, UpgradeStep step) {
  std::lock_guard lock(mutex_);
  Row* row = Find(target);
  if (row == nullptr) return;
  const auto now = Clock::now();
  if (step == UpgradeStep::Loading) {
    Verbose(Label(*row) + ": loading its image");
  } else {
    Verbose(Label(*row) + ": " + StepName(row->step) + " took " +
            Seconds(now - row->stepStart) + "; " + StepName(step));
  }
  row->step = step;
  row->stepStart = now;
  row->phasePercent = 0;
  row->lastJsonPercent = -1;
  // From the erase on, the device holds no complete firmware until End.
  if (step == UpgradeStep::Erasing || step == UpgradeStep::Configuring) row->changed = true;
  if (step == UpgradeStep::Erasing) inSpan_ = true;
  if (IsPhase(step)) {
    Emit(Dump({{"event", "phase"}, {"target", row->name}, {"phase", StepName(step)}}));
  }
  Refresh(true);
}

void UpgradeReporter::InputRefused(TargetType target) {
  std::lock_guard lock(mutex_);
  if (Row* row = Find(target)) row->inputRefused = true;
}

void UpgradeReporter::TargetEnds(TargetType target, bool upgraded) {
  std::lock_guard lock(mutex_);
  Row* row = Find(target);
  if (row == nullptr) return;
  if (upgraded) {
    row->status = Status::Upgraded;
    row->overall = 100;
    row->phasePercent = 100;
  } else {
    row->status = Status::Failed;
    const int transfer = IapExt_LastTransferStatus();
    const int outcome = iap_.SearchOutcome();
    if (row->inputRefused) {
      row->reason = "input";
    } else if (abortRequested_ && transfer == IAPEXT_XFER_ABORTED) {
      row->reason = "interrupted";
    } else if (row->step == UpgradeStep::Searching && outcome == IAPEXT_SEARCH_IN_USE) {
      row->reason = "in use";
    } else if (row->step == UpgradeStep::Searching &&
               (outcome == IAPEXT_SEARCH_NONE || outcome == IAPEXT_SEARCH_NO_BUS)) {
      row->reason = "no device";
    } else if (const char* reason = TransferReason(transfer)) {
      row->reason = reason;
    } else {
      row->reason = "device answer";
    }
  }
  Verbose(Label(*row) + ": " + StepName(row->step) + " took " +
          Seconds(Clock::now() - row->stepStart) + "; " + (upgraded ? "upgraded" : "failed"));
  Refresh(true);
  EndLine();
  inSpan_ = false;
  running_ = false;
  Json end = {{"event", "target"},
              {"target", row->name},
              {"state", "end"},
              {"status", upgraded ? "upgraded" : "failed"}};
  if (!upgraded) {
    end["step"] = StepName(row->step);
    end["reason"] = row->reason;
  }
  Emit(Dump(end));
}

void UpgradeReporter::Refresh(bool stepChanged) {
  Row* row = Current();
  if (row == nullptr) return;
  if (row->status == Status::Running) {
    if (const auto band = CounterBand(row->step)) {
      // A counter outside the step's band is left over from the step (or the
      // target) before: the step has not moved it yet.
      const int counter = iap_.GetProgress();
      const int value = counter >= band->low && counter <= band->high ? counter : band->low;
      const int percent =
          band->high > band->low ? (value - band->low) * 100 / (band->high - band->low) : 0;
      row->phasePercent = std::max(row->phasePercent, percent);
      row->overall = std::max(row->overall, value);
    }
  }
  // Searching has no share of the counter: its phase event says it all.
  const bool phase = CounterBand(row->step).has_value() && row->status == Status::Running;
  if (phase && !stepChanged && row->phasePercent > row->lastJsonPercent) {
    Emit(Dump({{"event", "progress"},
               {"target", row->name},
               {"phase", StepName(row->step)},
               {"percent", row->phasePercent}}));
    row->lastJsonPercent = row->phasePercent;
  }
  if (options_.quiet) return;
  LiveLine line{Label(*row), row->overall, LiveState(*row), {}};
  if (stepChanged || row->overall >= row->lastLinePercent + 10) {
    const char* what = row->status == Status::Upgraded ? "done"
                       : row->status == Status::Failed ? "failed"
                                                       : StepName(row->step);
    line.plain = Label(*row) + ": " + std::to_string(row->overall) + " % (" + what + ")";
    row->lastLinePercent = row->overall;
  }
  block_.Update(line);
}

std::string UpgradeReporter::LiveState(const Row& row) const {
  std::string state;
  switch (row.status) {
    case Status::Upgraded: state = "done"; break;
    case Status::Failed: state = std::string("failed while ") + StepName(row.step); break;
    default:
      state = StepName(row.step);
      if (row.step == UpgradeStep::Writing || row.step == UpgradeStep::Verifying) {
        state += " " + std::to_string(row.phasePercent) + " %";
      } else {
        state += "\xE2\x80\xA6";  // an ellipsis: the step runs
      }
  }
  return state;
}

void UpgradeReporter::TickLoop() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, kProgressTickPeriod);
    if (!quit_ && running_) Refresh(false);
  }
}

void UpgradeReporter::OnInterrupt() {
  std::unique_lock lock(mutex_);
  interrupted_ = true;
  const Row* row = Current();
  if (!inSpan_ || row == nullptr) {
    // Nothing is erased now: stopping here leaves every device whole. After
    // the summary the result is told once more, as interrupted, so that the
    // last result event says what the exit status says.
    EndLine();
    Write(stderr, "kez-iaptool: interrupted\n");
    if (finished_) {
      Emit(interruptedResult_);
    } else {
      Summarize(kExitInterrupted);
    }
    std::fflush(nullptr);
    std::_Exit(kExitInterrupted);
  }
  if (!stopRequested_) {
    stopRequested_ = true;
    Print(stderr, std::string("kez-iaptool: interrupted while ") + row->name +
                      " is being written; it will be finished, then the upgrade stops. "
                      "Interrupt again to abort at once (that leaves " + row->name +
                      " without complete firmware).\n");
  } else if (!abortRequested_) {
    abortRequested_ = true;
    IapExt_RequestAbort();
    Print(stderr, std::string("kez-iaptool: aborting ") + row->name +
                      " after the exchange in flight.\n");
  }
}

int UpgradeReporter::ExitStatus(int runResult) const {
  if (interrupted_) return kExitInterrupted;
  if (runResult != 0) return kExitOk;
  if (!runBegan_) return kExitInputRefused;
  bool changed = false;
  const Row* failed = nullptr;
  for (const Row& row : rows_) {
    changed |= row.changed;
    if (row.status == Status::Failed) failed = &row;
  }
  if (changed || failed == nullptr) return kExitFailed;
  if (failed->reason == "input") return kExitInputRefused;
  if (failed->reason == "in use") return kExitInUse;
  // Not found, or found but not answering as one of ours: nothing was changed.
  return kExitNoDevice;
}

void UpgradeReporter::Summarize(int exitStatus) {
  if (finished_) return;
  finished_ = true;
  Json targets = Json::array();
  const Row* incomplete = nullptr;
  Write(Human(), "Summary:\n");
  for (const Row& row : rows_) {
    if (!row.enabled) continue;
    Json entry = {{"target", row.name}};
    std::string line = std::string("  ") + row.name + ": ";
    switch (row.status) {
      case Status::Upgraded:
        entry["status"] = "upgraded";
        line += "upgraded";
        break;
      case Status::Failed:
      case Status::Running: {
        // A target still running here was cut off by an interrupt.
        const std::string reason = row.status == Status::Running ? "interrupted" : row.reason;
        entry["status"] = "failed";
        entry["step"] = StepName(row.step);
        entry["reason"] = reason;
        entry["message"] = row.message;
        line += std::string("failed while ") + StepName(row.step);
        if (!row.message.empty()) line += ": " + row.message;
        if (!reason.empty()) line += " (" + reason + ")";
        if (row.changed && row.step >= UpgradeStep::Erasing) incomplete = &row;
        break;
      }
      case Status::NotAttempted:
        entry["status"] = "not attempted";
        line += "not attempted";
        break;
    }
    targets.push_back(entry);
    Write(Human(), line + "\n");
  }
  if (incomplete != nullptr) {
    Write(Human(), std::string(incomplete->name) +
                       " was left without complete firmware: run the upgrade again without "
                       "unplugging it, and it will be recovered.\n");
  }
  Json result = {{"event", "result"},
                 {"targets", targets},
                 {"incomplete", incomplete ? Json(incomplete->name) : Json(nullptr)},
                 {"exit_status", exitStatus}};
  if (options_.onResult) options_.onResult(result);
  Emit(Dump(result));
  result["exit_status"] = kExitInterrupted;
  interruptedResult_ = Dump(result);
  // The result is out: from here an interrupt ends the process at once, and
  // tells the result again as interrupted.
  EndProcessOnInterrupt(options_.json && !stdoutBroken_ ? interruptedResult_ : std::string(),
                        stderrBroken_ ? std::string() : std::string("kez-iaptool: interrupted\n"));
}

int UpgradeReporter::Finish(int runResult) {
  std::lock_guard lock(mutex_);
  EndLine();
  const int status = ExitStatus(runResult);
  Summarize(status);
  return status;
}

void UpgradeReporter::FinishEarly(int exitStatus, const std::string& reason, bool packageLoaded) {
  std::lock_guard lock(mutex_);
  EndLine();
  if (!reason.empty()) Write(stderr, "kez-iaptool upgrade: " + reason + "\n");
  if (packageLoaded) TakeTargets();
  Summarize(exitStatus);
}

}  // namespace kez::cli
