// Where the bench's news goes: the terminal view (one line per port redrawn
// in place, and the tally), the plain log (a line per state change and per
// tenth of a device's upgrade), and the JSON stream (the children's events
// with their ports, each child's result as a device_result, and the
// coordinator's own events, the one result last). Each sink writes through
// a function, so the tests read what it wrote without a process or a
// terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fleet_model.h"
#include "live_block.h"

namespace kez::cli {

using SinkWriter = std::function<void(const std::string&)>;

// A port's state as people read it on its line ("keyboard A writing",
// "upgraded — unplug", "failed: timed out"); `watch`: the port takes the
// next device after `settle`.
std::string PortStateWords(const FleetPort& port, bool watch, std::chrono::duration<double> settle);
// "5 upgraded, 0 failed, 0 left incomplete" (and the interrupted and not
// attempted, when there are any).
std::string TallyWords(const FleetTally& tally);
// "3 s", "0.5 s".
std::string SettleWords(std::chrono::duration<double> settle);

class FleetSink {
 public:
  virtual ~FleetSink() = default;
  // A line of a child's stdout that is an event, as it came.
  virtual void ChildEvent(const std::string& /*port*/, const nlohmann::json& /*event*/) {}
  // The coordinator's own event (a --watch tally, the result).
  virtual void Own(const nlohmann::json& /*event*/) {}
  // A sentence for people; `progress`: what goes on, left out with --quiet.
  virtual void Note(const std::string& /*text*/, bool /*progress*/) {}
  // A child's warning, with its port.
  virtual void Warn(const std::string& /*port*/, const std::string& /*message*/) {}
  // The ports' states may have changed.
  virtual void Show(const FleetModel& /*model*/) {}
  // An attempt ended (model.Find(port) holds it); --watch's `ending`.
  virtual void AttemptEnded(const FleetModel& /*model*/, const std::string& /*port*/,
                            const WatchSummary::Ending& /*ending*/) {}
  // No more redrawing: what stands stays, later lines go below it.
  virtual void Close() {}
};

// --json: the children's events merged, the stream's version said once.
class JsonSink : public FleetSink {
 public:
  explicit JsonSink(SinkWriter out) : out_(std::move(out)) {}
  void ChildEvent(const std::string& port, const nlohmann::json& event) override;
  void Own(const nlohmann::json& event) override;

 private:
  void Print(nlohmann::json event);
  SinkWriter out_;
  bool versioned_ = false;
};

// People's text off a terminal (or with --json, on stderr): sentences and
// warnings, and with `log` a line per port's state change and per 10 %.
class LogSink : public FleetSink {
 public:
  // `err` takes the warnings; `watch`: an ended attempt's line carries the
  // tally.
  LogSink(SinkWriter out, SinkWriter err, bool log, bool quiet, bool watch,
          std::chrono::duration<double> settle);
  void Note(const std::string& text, bool progress) override;
  void Warn(const std::string& port, const std::string& message) override;
  void Show(const FleetModel& model) override;
  void AttemptEnded(const FleetModel& model, const std::string& port,
                    const WatchSummary::Ending& ending) override;

 private:
  SinkWriter out_;
  SinkWriter err_;
  const bool log_;
  const bool quiet_;
  const bool watch_;
  const std::chrono::duration<double> settle_;
  struct Said {
    PortState state = PortState::Queued;
    int tenth = -1;
    bool any = false;
    bool ignored = false;
  };
  std::map<std::string, Said> said_;
};

// On a terminal: one line per port in natural order and the tally, redrawn
// in place within the terminal's width; sentences and warnings above them.
class ScreenSink : public FleetSink {
 public:
  // `columns` measures the terminal now (0: unknown).
  ScreenSink(SinkWriter out, SinkWriter err, std::function<int()> columns, bool watch,
             std::chrono::duration<double> settle);
  void Note(const std::string& text, bool progress) override;
  void Warn(const std::string& port, const std::string& message) override;
  void Show(const FleetModel& model) override;
  void AttemptEnded(const FleetModel& model, const std::string& port,
                    const WatchSummary::Ending& ending) override;
  void Close() override;
  // The lines Show draws for `model` (without the terminal's fitting).
  std::vector<LiveLine> Lines(const FleetModel& model) const;

 private:
  SinkWriter err_;
  std::function<int()> columns_;
  const bool watch_;
  const std::chrono::duration<double> settle_;
  LiveBlock block_;
};

// Every sink of a run, each told everything.
class FleetSinks : public FleetSink {
 public:
  void Add(std::unique_ptr<FleetSink> sink) { sinks_.push_back(std::move(sink)); }
  void ChildEvent(const std::string& port, const nlohmann::json& event) override {
    for (auto& s : sinks_) s->ChildEvent(port, event);
  }
  void Own(const nlohmann::json& event) override {
    for (auto& s : sinks_) s->Own(event);
  }
  void Note(const std::string& text, bool progress) override {
    for (auto& s : sinks_) s->Note(text, progress);
  }
  void Warn(const std::string& port, const std::string& message) override {
    for (auto& s : sinks_) s->Warn(port, message);
  }
  void Show(const FleetModel& model) override {
    for (auto& s : sinks_) s->Show(model);
  }
  void AttemptEnded(const FleetModel& model, const std::string& port,
                    const WatchSummary::Ending& ending) override {
    for (auto& s : sinks_) s->AttemptEnded(model, port, ending);
  }
  void Close() override {
    for (auto& s : sinks_) s->Close();
  }

 private:
  std::vector<std::unique_ptr<FleetSink>> sinks_;
};

}  // namespace kez::cli
