// What kez-iaptool upgrade shows of a run: labelled per-target progress (a
// line redrawn in place on a terminal, plain lines otherwise), the system's
// messages with their captions, JSON Lines events with --json, a summary per
// target at the end, and the exit status. UpgradeReporter is the engine's
// observer and wires the parts: the run's state (upgrade_run_state.h), the
// JSON events (upgrade_json_events.h), the people's words
// (upgrade_text.h) and what an interrupt does (interrupt_policy.h); it owns
// the output (a queue and the live block), the lock and the ticker.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "package_state.h"
#include "user_texts.h"
#include "iap_api.h"
#include "targets.h"
#include "upgrade_observer.h"
#include "claim_aware_iap.h"
#include "interrupt_policy.h"
#include "live_block.h"
#include "output_queue.h"
#include "upgrade_json_events.h"
#include "upgrade_run_state.h"

namespace kez::cli {

struct ReporterOptions {
  bool json = false;     // JSON Lines on stdout, people's output on stderr
  bool verbose = false;  // every step with its timing, on stderr
  // Where the firmware came from ("embedded", "bundle" or "files") and, for
  // a bundle, the id of the key that signed it.
  std::string origin = "embedded";
  std::string keyId;
  // What is flashed (IdentityJson): its fields join the start event's.
  nlohmann::json firmware;
  // The upgrade that writes the same firmware again, every input repeated
  // (Firmware::recovery); the reporter adds the port.
  std::string recovery = "kez-iaptool upgrade";
  // Only the summary and errors: no live block, no status or verbose lines.
  bool quiet = false;
  // The device was chosen by its port (--port, IAP_PORT): a plain upgrade
  // would not be confined to it, so the recovery names the port.
  bool portChosen = false;
  // The trace file the library writes (--trace, else IAP_TRACE), named when
  // the trace stops.
  std::string traceFile;
  // Called with the result event just before it is written (--record):
  // nothing when no record is kept, else "" when the attempt's line was
  // written or the sentence that says it was not. The result then says
  // "record": "written" or "lost".
  std::function<std::optional<std::string>(const nlohmann::json&)> onResult;
};

class UpgradeReporter final : public UpgradeObserver {
 public:
  UpgradeReporter(const PackageState& state, ClaimAwareIapApi& iap, ReporterOptions options);
  ~UpgradeReporter() override;
  UpgradeReporter(const UpgradeReporter&) = delete;
  UpgradeReporter& operator=(const UpgradeReporter&) = delete;

  // UpgradeObserver
  void RunBegins() override;
  // The engine's texts (load refusals, a target's failure, the run's end).
  void ImageLoaded(const PackageLoad& load) override;
  void TargetTells(TargetType target, UpgradeStep step, const UserMessage& message) override;
  void RunReported(const RunReport& report) override;
  bool StopBeforeTarget(TargetType target) override;
  void TargetBegins(TargetType target) override;
  void StepBegins(TargetType target, UpgradeStep step) override;
  void TargetEnds(const TargetOutcome& outcome) override;

  // The port the device choice confined the library's searches to ("" for
  // every port): where the device is when the backend cannot tell.
  void ConfinedTo(const std::string& port);

  // From the interrupt watch's thread. Outside a target's erase-to-end span
  // this ends the process (exit status 130) after the summary.
  void OnInterrupt();

  // After the run (RunUpgrade's result): the summary, the result event and
  // the exit status (exit_codes.h).
  int Finish(int runResult);

  // A run that never began (the package was refused, or no device came):
  // the result event with nothing attempted and this exit status; with the
  // package loaded, its targets are listed as not attempted. `reason` is the
  // sentence people read: on stderr as the command's error line, and as the
  // result's message. Empty only where the words were given already: the
  // package's refusal (the system's text), or a refused device choice; the
  // result's message is then that text, or the reason word's meaning
  // (reasons.h), never nothing.
  void FinishEarly(int exitStatus, const std::string& reason, bool packageLoaded = false,
                   const std::string& reasonWord = "");

 private:
  // One text of the engine, as the window would have boxed it.
  void Message(const UserMessage& message);

  // mutex_, once no run of the process is ending: an interrupt that ends it
  // holds every other caller here while its last words go out.
  std::unique_lock<std::mutex> Hold();
  // Writes what is queued and ends the process with status 130.
  [[noreturn]] void ExitInterrupted(std::unique_lock<std::mutex>& lock);
  void TakeTargets();  // the enabled targets from the loaded package
  // Everything below runs with mutex_ held.
  void Write(std::FILE* stream, const std::string& text);
  std::FILE* Human() const { return options_.json ? stderr : stdout; }
  void Emit(const nlohmann::json& event);
  void EndLine();
  // A warning a script must see too: on stderr, and as a --json event.
  void Warn(const char* what, const std::string& message);
  void CheckTrace();
  // A whole line on `stream`, above the live block.
  void Print(std::FILE* stream, const std::string& text);
  // The current target's line and progress event; `ended`: the target that
  // has just ended, for its last line.
  void Refresh(bool stepChanged, TargetRow* ended = nullptr);
  void Verbose(const std::string& text);
  void EndInterrupted(TargetRow& row);
  std::string Recovery(const TargetRow& row) const;
  // The sentence of a failed target: the system's text, else the tool's own.
  std::string MessageOf(const TargetRow& row) const;
  void NoteWhereTheDeviceIs(TargetRow& row);
  void RefusedPackage();
  // Returns the run's exit status: kExitRecordLost instead of success when
  // the --record line could not be written.
  int Summarize(int exitStatus);
  void ResultOut();  // without mutex_
  void TickLoop();

  const PackageState& state_;
  ClaimAwareIapApi& iap_;
  const ReporterOptions options_;
  const bool humanTty_;
  const bool colour_;  // upgraded and failed in colour on the people's stream
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  UpgradeRunState run_;
  InterruptPolicy interrupts_;
  upgrade_json::Stream stream_;
  LiveBlock block_;            // the running target's line on the people's stream
  bool ending_ = false;        // an interrupt is ending the process
  bool liveProgress_ = false;  // the live block writes a progress line now
  bool traceWarned_ = false;
  bool finished_ = false;
  bool warnedNotToUnplug_ = false;
  std::string confinedTo_;
  std::string earlyReason_;        // a run that never began: its reason word
  std::string earlyMessage_;       // and its sentence
  std::string interruptedResult_;  // the result event as an interrupt after the summary tells it
  bool quit_ = false;
  // Every word of the reporter leaves through it, never under mutex_'s wait.
  OutputQueue out_;
  std::thread ticker_;
};

}  // namespace kez::cli
