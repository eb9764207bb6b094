// The bench as --all and --watch see it: one entry per port, what its device
// is doing now (queued, upgrading a target, upgraded, failed, left
// incomplete, not attempted), whether --watch would take a device there
// (armed, or waiting for the port to stay empty for the settle time), and
// the tally. Pure: it is told what the children said and when, and never
// starts, reads or waits for anything itself, so it is the same on every
// system and tested without a process.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "many_jobs.h"

namespace kez::cli {

// Ports in the order people count them: "1-2.9" before "1-2.10".
bool NaturalLess(std::string_view a, std::string_view b);

struct FleetPort {
  std::string port;
  PortState state = PortState::Queued;
  JobReport job;  // its latest attempt
  // --watch: a device of the package is at the port now.
  bool present = true;
  // --watch: since when the port is empty; armed again once it stayed so for
  // the settle time.
  std::optional<std::chrono::steady_clock::time_point> emptySince;
  // --watch: its device came back before the settle time ran out, and is
  // left alone until it is unplugged for that long.
  bool ignored = false;
  // --watch: a device plugged in here now is taken.
  bool armed = false;
  bool Ended() const { return state != PortState::Queued && state != PortState::Upgrading; }
};

struct FleetTally {
  int upgraded = 0;
  int failed = 0;
  int incomplete = 0;
  int interrupted = 0;
  int notAttempted = 0;
};

class FleetModel {
 public:
  using Clock = std::chrono::steady_clock;

  // `watch`: devices come and go, and ports are armed again after `settle`.
  explicit FleetModel(bool watch = false, Clock::duration settle = std::chrono::seconds(3))
      : watch_(watch), settle_(settle) {}

  // A device to upgrade at `port`: queued, its port disarmed. --watch:
  // returns the port of an attempt that went away which this one is taken to
  // continue.
  std::optional<std::string> Queue(const std::string& port);
  // Its child started.
  void Started(const std::string& port);
  // It will not be started (`why`, in people's words).
  void NotStarted(const std::string& port, const std::string& why);
  // One line of its child's stdout, parsed; false when it is no event. A
  // warning's sentence comes back in `warning`.
  bool TakeEvent(const std::string& port, const nlohmann::json& event, std::string& warning);
  void TakeStderr(const std::string& port, const std::string& line);
  // Its child ended with `exitStatus`; returns what the attempt counts as,
  // with --watch's moves (WatchSummary) in `ending`.
  PortState Ended(const std::string& port, int exitStatus, const nlohmann::json& deviceResult,
                  WatchSummary::Ending* ending = nullptr);

  // --watch: the ports where a device of the package is now, seen at `now`.
  // Returns the ports armed for their device (to be queued), in natural
  // order; `replugged` gets the ports whose device came back within the
  // settle time (each told once per return).
  std::vector<std::string> Seen(const std::set<std::string>& present, Clock::time_point now,
                                std::vector<std::string>* replugged = nullptr);
  // --watch: when the next empty port's settle time runs out.
  std::optional<Clock::time_point> NextSettle() const;
  // --watch: whether an arrival at `port` would be taken now.
  bool Armed(const std::string& port) const;

  const FleetPort* Find(const std::string& port) const;
  FleetPort* Find(const std::string& port);
  // Every port, in natural order.
  std::vector<const FleetPort*> InOrder() const;
  std::size_t Count() const { return ports_.size(); }
  std::size_t Running() const;
  Clock::duration Settle() const { return settle_; }

  FleetTally Tally() const;
  const WatchSummary& Summary() const { return summary_; }
  // The devices a --watch reports at its end: each port's latest outcome.
  const std::map<std::string, WatchSummary::PortOutcome>& Outcomes() const {
    return summary_.Ports();
  }

 private:
  const bool watch_;
  const Clock::duration settle_;
  std::map<std::string, FleetPort> ports_;
  WatchSummary summary_;
  int notAttempted_ = 0;
};

}  // namespace kez::cli
