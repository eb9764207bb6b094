#include "upgrade_reporter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "McuProgramIAPExt.h"
#include "cli_messages.h"
#include "cli_words.h"
#include "console.h"
#include "exit_codes.h"
#include "file_io.h"
#include "reasons.h"
#include "text_safety.h"
#include "progress.h"
#include "upgrade_text.h"
#include "user_texts.h"

namespace kez::cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace text = upgrade_text;

std::string Seconds(Clock::duration d) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f s", std::chrono::duration<double>(d).count());
  return buffer;
}

// The port of this process's open link, and whether other interfaces the
// searches would keep sit at other ports.
void LinkedPort(std::string& port, bool& others) {
  std::uint32_t count = 0;
  std::vector<IapExtInterface> entries(16);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int result =
        IapExt_EnumerateInterfaces(entries.data(), sizeof(IapExtInterface),
                                   static_cast<std::uint32_t>(entries.size()), &count);
    if (result != IAPEXT_ENUM_MORE) break;
    entries.resize(count + 4);
  }
  count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(entries.size()));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (entries[i].access == IAPEXT_ACCESS_LINKED && (entries[i].flags & IAPEXT_IF_PORT) != 0) {
      port = entries[i].port;
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((entries[i].flags & IAPEXT_IF_CANDIDATE) != 0 && (entries[i].flags & IAPEXT_IF_PORT) != 0 &&
        entries[i].access != IAPEXT_ACCESS_LINKED && port != entries[i].port) {
      others = true;
    }
  }
}

}  // namespace

UpgradeReporter::UpgradeReporter(const PackageState& state, ClaimAwareIapApi& iap,
                                 ReporterOptions options)
    : state_(state),
      iap_(iap),
      options_(options),
      humanTty_(CanRedraw(options.json ? stderr : stdout)),
      colour_(CanColour(options.json ? stderr : stdout)),
      block_([this](const std::string& line) { Write(Human(), line); },
             [this] { return TerminalColumns(Human()); }, humanTty_) {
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

void UpgradeReporter::Write(std::FILE* stream, const std::string& line) {
  // A plain progress line may be dropped while the reader is behind; a
  // redrawn block may not (the next redraw erases what it believes is shown).
  out_.Put(stream, line, liveProgress_ && !humanTty_);
}

std::unique_lock<std::mutex> UpgradeReporter::Hold() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !ending_; });
  return lock;
}

void UpgradeReporter::ExitInterrupted(std::unique_lock<std::mutex>& lock) {
  ending_ = true;
  lock.unlock();
  // Nothing is at risk on the device now: the last words may wait for the reader.
  out_.Drain();
  std::fflush(nullptr);
  std::_Exit(kExitInterrupted);
}

void UpgradeReporter::Warn(const char* what, const std::string& message) {
  Print(stderr, "kez-iaptool: " + message + "\n");
  Emit(upgrade_json::Warning(what, message));
}

// The library stops its frame trace at the first write that fails; the run goes on.
void UpgradeReporter::CheckTrace() {
  if (traceWarned_) return;
  const int error = IapExt_TraceError();
  if (error == 0) return;
  traceWarned_ = true;
  Warn("trace", Say({"--trace {1}: nothing more is traced; the upgrade goes on: {2}",
                     "--trace {1}：此后不再记录跟踪；升级继续进行：{2}"},
                    {PrintableText(options_.traceFile), ErrnoText(error)}));
}

void UpgradeReporter::Emit(const Json& event) {
  if (!options_.json) return;
  Write(stdout, stream_.Line(event));
}

void UpgradeReporter::EndLine() { block_.Close(); }

void UpgradeReporter::Print(std::FILE* stream, const std::string& line) {
  block_.Above(line, [this, stream](const std::string& l) { Write(stream, l); });
}

void UpgradeReporter::Verbose(const std::string& line) {
  if (!options_.verbose || options_.quiet) return;
  Print(stderr, "[" + Seconds(Clock::now() - started_) + "] " + line + "\n");
}

// The system's texts are written for the window ("click ok", "[Err#n]"):
// on the command line they go to --json only, and people read the tool's own
// words from the target's outcome. A failure text is kept as that target's
// message.
// The window's status line says what the summary says, and its warning is
// given in the tool's own words before the first erase: the status texts of
// loads and of the run's end are not shown.
void UpgradeReporter::Message(const UserMessage& message) {
  const auto lock = Hold();
  if (message.caption == msg::kCaptionError) run_.TakeErrorText(message.text);
  Emit(upgrade_json::Message(message.caption, message.text,
                             state_.UiLanguage.load() != 0 ? "zh" : "en"));
}

void UpgradeReporter::ImageLoaded(const PackageLoad& load) {
  if (!load.Ok()) Message(load.message);
}

void UpgradeReporter::TargetTells(TargetType, UpgradeStep, const UserMessage& message) {
  Message(message);
}

void UpgradeReporter::RunReported(const RunReport& report) { Message(report.message); }

void UpgradeReporter::RunBegins() {
  const auto lock = Hold();
  run_.RunBegins();
  TakeTargets();
  upgrade_json::StartFacts facts;
  facts.language = state_.UiLanguage.load() != 0 ? "zh" : "en";
  facts.origin = options_.origin;
  facts.keyId = options_.keyId;
  facts.firmware = options_.firmware;
  Emit(upgrade_json::Start(run_, state_.Settings, facts));
  Verbose("package loaded: " + std::to_string(run_.Count()) + " target(s)");
}

void UpgradeReporter::TakeTargets() {
  run_.TakeTargets([this](TargetType type) { return TargetEnabled(state_, DescribeTarget(type)); });
}

bool UpgradeReporter::StopBeforeTarget(TargetType target) {
  const auto lock = Hold();
  const bool stop = interrupts_.StopRequested();
  if (stop) {
    const TargetRow* row = run_.Find(target);
    Verbose(std::string("stopping before ") + (row ? row->name : "the next target"));
  }
  return stop;
}

void UpgradeReporter::TargetBegins(TargetType target) {
  const auto lock = Hold();
  if (run_.Find(target) == nullptr) return;
  EndLine();
  TargetRow* row = run_.BeginTarget(target, Clock::now());
  Emit(upgrade_json::TargetBegin(*row, run_.Count()));
  Verbose(run_.Label(*row) + ": begins");
}

void UpgradeReporter::StepBegins(TargetType target, UpgradeStep step) {
  const auto lock = Hold();
  const TargetRow* before = run_.Find(target);
  if (before == nullptr) return;
  const auto now = Clock::now();
  if (step == UpgradeStep::Loading) {
    Verbose(run_.Label(*before) + ": loading its image");
  } else {
    Verbose(run_.Label(*before) + ": " + StepName(before->step) + " took " +
            Seconds(now - before->stepStart) + "; " + StepName(step));
  }
  TargetRow* row = run_.BeginStep(target, step, now);
  if (step == UpgradeStep::Erasing) {
    NoteWhereTheDeviceIs(*row);
    if (!warnedNotToUnplug_ && !options_.quiet) {
      warnedNotToUnplug_ = true;
      Print(stderr, Say({"Do not unplug the device until the upgrade has finished.",
                         "升级完成前请勿拔出设备。"}) +
                        "\n");
    }
  }
  if (IsPhase(step)) Emit(upgrade_json::Phase(*row));
  Refresh(true);
}

void UpgradeReporter::NoteWhereTheDeviceIs(TargetRow& row) {
  LinkedPort(row.port, row.othersPresent);
  // The choice confines the library to the chosen device's port, so the
  // others are not seen; yet a plain upgrade would not be confined when the
  // user had to name the port.
  if (options_.portChosen) row.othersPresent = true;
  if (row.port.empty()) row.port = confinedTo_;
}

void UpgradeReporter::ConfinedTo(const std::string& port) {
  const auto lock = Hold();
  confinedTo_ = port;
}

std::string UpgradeReporter::MessageOf(const TargetRow& row) const {
  return row.message.empty() ? text::Explain(row.outcome) : row.message;
}

void UpgradeReporter::TargetEnds(const TargetOutcome& outcome) {
  const auto lock = Hold();
  TargetRow* row = run_.EndTarget(outcome);
  if (row == nullptr) return;
  const bool upgraded = row->status == TargetStatus::Upgraded;
  Verbose(run_.Label(*row) + ": " + StepName(row->step) + " took " +
          Seconds(Clock::now() - row->stepStart) + "; " + (upgraded ? "upgraded" : "failed"));
  // Its last line: drawn while it is still the current target.
  Refresh(true, row);
  EndLine();
  if (!upgraded) Write(stderr, text::FailureLine(*row));
  Emit(upgrade_json::TargetEnd(*row, MessageOf(*row)));
}

// A target cut off by a signal outside its erase-to-end span still ends.
void UpgradeReporter::EndInterrupted(TargetRow& row) {
  run_.EndInterrupted(row);
  Emit(upgrade_json::TargetEnd(row, MessageOf(row)));
}

std::string UpgradeReporter::Recovery(const TargetRow& row) const {
  return RecoveryCommand(options_.recovery, options_.portChosen, row);
}

void UpgradeReporter::Refresh(bool stepChanged, TargetRow* ended) {
  TargetRow* row = ended != nullptr ? ended : run_.Current();
  if (row == nullptr) return;
  run_.TakeCounter(*row, iap_.GetProgress());
  if (!stepChanged && run_.ProgressWorthAnEvent(*row) && options_.json && stream_.Begun()) {
    // Dropped rather than waited for when the reader is behind.
    out_.Put(stdout, stream_.Line(upgrade_json::Progress(*row)), true);
  }
  if (options_.quiet) return;
  const LiveLine line = text::Live(run_, *row, run_.PlainLineDue(*row, stepChanged));
  liveProgress_ = !stepChanged;
  block_.Update(line);
  liveProgress_ = false;
}

void UpgradeReporter::TickLoop() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, kProgressTickPeriod);
    if (quit_ || ending_) continue;
    if (run_.Current() != nullptr) Refresh(false);
    CheckTrace();
  }
}

void UpgradeReporter::OnInterrupt() {
  auto lock = Hold();
  const TargetRow* row = run_.Current();
  switch (interrupts_.Take(run_.InSpan() && row != nullptr)) {
    case InterruptAction::StopNow: {
      // Nothing is erased now: stopping here leaves every device whole. After
      // the summary the result is told once more, as interrupted, so that the
      // last result event says what the exit status says. The engine is held
      // from here (Hold) while the words go out.
      ending_ = true;
      EndLine();
      Write(stderr, "kez-iaptool: interrupted\n");
      if (TargetRow* cut = run_.Current(); cut != nullptr && !finished_) EndInterrupted(*cut);
      if (finished_) {
        // After the result, which is ahead in the queue.
        if (options_.json) Write(stdout, interruptedResult_);
      } else {
        Summarize(kExitInterrupted);
      }
      ExitInterrupted(lock);
    }
    case InterruptAction::FinishTargetThenStop:
      Print(stderr, std::string("kez-iaptool: interrupted while ") + row->name +
                        " is being written; it will be finished, then the upgrade stops. "
                        "Interrupt again to abort at once (that leaves " +
                        row->name + " without complete firmware).\n");
      break;
    case InterruptAction::AbortAfterExchange:
      IapExt_RequestAbort();
      Print(stderr,
            std::string("kez-iaptool: aborting ") + row->name + " after the exchange in flight.\n");
      break;
    case InterruptAction::AlreadyAborting: break;
  }
}

int UpgradeReporter::Summarize(int exitStatus) {
  if (finished_) return exitStatus;
  finished_ = true;
  const RunSummary summary = run_.Summarize(exitStatus, earlyReason_);
  text::SummaryStyle style;
  style.recovery = options_.recovery;
  style.portChosen = options_.portChosen;
  style.colour = colour_;
  if (const std::string words = text::Summary(summary, style); !words.empty())
    Write(Human(), words);
  // The run's sentence: the failed target's, else the one a run that never
  // began gave, else the system's text, else what the reason word means.
  std::string message;
  if (summary.firstFailed != nullptr) message = summary.firstFailed->message;
  if (message.empty()) message = earlyMessage_;
  if (message.empty()) message = run_.PendingMessage();
  if (message.empty() && summary.firstFailed != nullptr)
    message = text::Explain(summary.firstFailed->outcome);
  if (message.empty() && !summary.reason.empty()) message = text::ReasonSentence(summary.reason);
  Json result = upgrade_json::Result(
      summary, [this](const TargetRow& row) { return MessageOf(row); },
      [this](const TargetRow& row) { return Recovery(row); }, message);
  if (const auto lost = options_.onResult ? options_.onResult(result) : std::nullopt) {
    result["record"] = lost->empty() ? "written" : "lost";
    if (!lost->empty()) {
      Warn("record", *lost);
      // The devices are fine, but the bench's account of them is not: a
      // script that counts on the record must not read this as a clean run.
      if (exitStatus == kExitOk) {
        exitStatus = kExitRecordLost;
        result["reason"] = reason::kFile;
        result["message"] = *lost;
        result["exit_status"] = exitStatus;
      }
    }
  }
  CheckTrace();
  Emit(result);
  result["exit_status"] = kExitInterrupted;
  result["reason"] = reason::kInterrupted;
  if (result["message"].is_null()) result["message"] = text::ReasonSentence(reason::kInterrupted);
  interruptedResult_ = stream_.Line(result);
  return exitStatus;
}

// After the result is queued: once it is out, an interrupt ends the process
// at once, and tells the result again as interrupted. Until then one is
// taken by OnInterrupt, which writes it after the result.
void UpgradeReporter::ResultOut() {
  out_.Drain();
  std::string again;
  {
    const auto lock = Hold();
    again = interruptedResult_;
  }
  EndProcessOnInterrupt(
      options_.json && !out_.Broken(stdout) ? again : std::string(),
      out_.Broken(stderr) ? std::string() : std::string("kez-iaptool: interrupted\n"));
}

// The package itself was refused as it was loaded.
void UpgradeReporter::RefusedPackage() {
  Write(stderr, Say({"kez-iaptool upgrade: the package was refused; nothing was sent: {1}",
                     "kez-iaptool upgrade：固件包被拒绝，未发送任何数据：{1}"},
                    {PrintableText(run_.PendingMessage())}) +
                    "\n");
}

int UpgradeReporter::Finish(int runResult) {
  int status = kExitOk;
  {
    const auto lock = Hold();
    EndLine();
    CheckTrace();
    status = run_.ExitStatus(runResult, interrupts_.Interrupted());
    if (!run_.RunBegan() && status == kExitInputRefused) RefusedPackage();
    status = Summarize(status);
  }
  ResultOut();
  return status;
}

void UpgradeReporter::FinishEarly(int exitStatus, const std::string& reason, bool packageLoaded,
                                  const std::string& reasonWord) {
  {
    const auto lock = Hold();
    EndLine();
    if (!reason.empty()) {
      Write(stderr, ErrorLine(CommandName("upgrade"), reason));
      earlyMessage_ = reason;
    } else if (exitStatus == kExitInputRefused && !run_.PendingMessage().empty()) {
      RefusedPackage();
    }
    earlyReason_ = reasonWord.empty() ? EarlyReason(exitStatus) : reasonWord;
    if (packageLoaded) TakeTargets();
    Summarize(exitStatus);
  }
  ResultOut();
}

}  // namespace kez::cli
