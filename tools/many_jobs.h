// What --all and --watch make of each device's child process: its events and
// its stderr read into one report, and --watch's running summary of the
// devices it finished. No system calls here: the same on every system, and
// tested without running a process.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace kez::cli {

// Where a device at a port of the bench stands.
enum class PortState {
  Queued,        // waits for a free slot
  Upgrading,     // its child runs
  Upgraded,      // every target upgraded
  Failed,        // nothing left without complete firmware
  Incomplete,    // a target left without complete firmware (JobReport::Incomplete)
  Interrupted,   // stopped by an interrupt between targets
  NotAttempted,  // never started (an interrupt came first, or no child could be started)
};

// One device's upgrade as its child reports it.
struct JobReport {
  std::string port;
  bool started = false;
  std::string target;
  std::string phase;
  int percent = -1;  // within the phase
  int overall = -1;  // within the target
  int index = 0;     // the target's place among the run's targets, 1-based
  int count = 0;
  std::optional<int> exitStatus;
  nlohmann::json result;  // the child's own result event, when it sent one
  std::string lastError;  // the last error it told
  std::string notAttemptedWhy;
  // The last lines the child wrote on stderr, which its events may not say
  // (a crash, a refusal before its first event): kept few and short.
  std::deque<std::string> stderrTail;

  bool Running() const { return started && !exitStatus; }
  // What the attempt counts as, from its exit status and result: one place
  // decides it, so a new kind of ending is one more case there.
  PortState Outcome() const;
  // The device's progress over all its targets, 0..100; -1 before any.
  int DevicePercent() const;
  std::string Status() const;
  // The child's failed target as its result event tells it; null without one.
  nlohmann::json FailedTarget() const;
  // The target left without complete firmware and the command that recovers
  // it; empty when there is none.
  std::pair<std::string, std::string> Incomplete() const;
  // The reason word of its failure: the child's own, else from its exit status.
  std::string Reason() const;
  // What went wrong, in one printable line.
  std::string Detail() const;
  // Its device went away during the attempt (whether or not a target was
  // left incomplete).
  bool WentAway() const;

  // Takes one parsed line of the child's stdout; false when it is no event.
  // A warning event's sentence comes back in `warning`.
  bool TakeEvent(const nlohmann::json& event, std::string& warning);
  // Takes one line of the child's stderr.
  void TakeStderr(const std::string& line);
};

// A step name of the contract ("writing") as people read it.
std::string StepWordsOf(const std::string& step);
// A reason word of the contract ("timeout") as people read it.
std::string ReasonWordsOf(const std::string& word);
// JobReport::Status() as people read it.
std::string StatusWords(const JobReport& job);

// --watch's summary of finished devices: the tally and each port's latest
// outcome, never a list that grows with every device plugged in. A device
// that went away and, before any other outcome, came back at another port
// is one device: its first attempt is taken back from the tally when the
// attempt at the new port ends, and that attempt's outcome counts instead.
class WatchSummary {
 public:
  struct PortOutcome {
    nlohmann::json device;  // as in --all's result: port, status, reason, ...
    std::size_t attempts = 0;
  };

  // A device arrived at `port` and its upgrade starts. Returns the port of
  // an attempt that went away which this one is taken to continue.
  std::optional<std::string> Arrived(const std::string& port);
  struct Ending {
    std::optional<std::string> continued;  // the port of the attempt this one continued
    std::optional<std::string> movedTo;    // it went away, and is taken to go on there
  };
  // An attempt ended; `device` is its entry of the result.
  Ending Finished(const JobReport& job, nlohmann::json device);

  int Upgraded() const { return upgraded_; }
  int Failed() const { return failed_; }
  int Incomplete() const { return incomplete_; }
  int Interrupted() const { return interrupted_; }
  int Moved() const { return moved_; }
  const std::map<std::string, PortOutcome>& Ports() const { return ports_; }

 private:
  enum class Counted { Upgraded, Failed, Incomplete, Interrupted };
  void Count(Counted c, int by);

  std::map<std::string, PortOutcome> ports_;
  // The latest attempt that went away and was not yet followed by another
  // outcome or arrival: its port and how it was counted.
  std::optional<std::pair<std::string, Counted>> away_;
  // The latest arrival, while no outcome came after it.
  std::optional<std::string> arrival_;
  // Attempts running at a port that continue one that went away.
  std::map<std::string, std::pair<std::string, Counted>> continuing_;
  int upgraded_ = 0;
  int failed_ = 0;
  int incomplete_ = 0;
  int interrupted_ = 0;
  int moved_ = 0;
};

}  // namespace kez::cli
