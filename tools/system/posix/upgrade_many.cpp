#include "upgrade_many.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "console.h"
#include "device_select.h"
#include "exit_codes.h"
#include "live_block.h"
#include "notice_source.h"
#include "reasons.h"
#include "text_safety.h"

namespace kez::cli {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How often running children's status lines are redrawn, as the single
// upgrade's progress bar is.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(200);

// ---------------------------------------------------------------------------
// Signals reach the loop through a pipe; each one is handed on to every
// running child exactly once, and each child stops as a single upgrade does.

int g_signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

class SignalCatcher {
 public:
  SignalCatcher() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signalPipe[0] = g_signalPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &saved_[i]);
    // A reader of our output that goes away must not end the coordinator
    // while children are writing flash.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &savedPipe_);
  }
  // The interrupts stay handled until the process ends (console.h): they
  // never get their default actions back.
  ~SignalCatcher() {
    if (!InterruptsEndProcess()) EndProcessOnInterrupt("", "kez-iaptool: interrupted\n");
    ::sigaction(SIGPIPE, &savedPipe_, nullptr);
    for (int& fd : g_signalPipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int Fd() const { return g_signalPipe[0]; }
  std::vector<int> Take() {
    std::vector<int> got;
    unsigned char buf[16];
    for (;;) {
      const ssize_t n = ::read(g_signalPipe[0], buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) got.push_back(buf[i]);
    }
    return got;
  }

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
  struct sigaction savedPipe_ {};
};

// ---------------------------------------------------------------------------
// One device's upgrade as its child reports it.

struct Job {
  std::string port;
  std::optional<PresentDevice> device;  // as found before its upgrade
  std::unique_ptr<ChildProcess> child;
  std::chrono::system_clock::time_point startedAt{};
  Clock::time_point startedSteady{};
  bool started = false;
  std::string target;
  std::string phase;
  int percent = -1;
  int printedPercent = -1;
  std::string printedState;
  std::optional<int> exitStatus;
  json result;            // the child's own result event, when it sent one
  std::string lastError;  // the last error it told
  std::string notAttemptedWhy;

  bool Running() const { return started && !exitStatus; }

  std::string Status() const {
    if (!started) return "not attempted";
    if (!exitStatus) return "running";
    switch (*exitStatus) {
      case kExitOk: return "upgraded";
      case kExitInterrupted: return "interrupted";
      case kExitInUse: return "in use";
      case kExitNoDevice: return "no device";
      case kExitInputRefused: return "input refused";
      default: return "failed";
    }
  }

  // The child's failed target as its result event tells it; null without one.
  json FailedTarget() const {
    if (!result.is_object() || !result.contains("targets") || !result["targets"].is_array()) return nullptr;
    for (const auto& t : result["targets"]) {
      if (t.is_object() && t.value("status", "") == "failed") return t;
    }
    return nullptr;
  }

  // The target the child left without complete firmware, and the command
  // that recovers it; empty when there is none.
  std::pair<std::string, std::string> Incomplete() const {
    const json t = FailedTarget();
    if (!t.is_object() || !t.contains("recovery") || !t["recovery"].is_string()) return {};
    return {t.value("target", "?"), t["recovery"].get<std::string>()};
  }

  // The reason word of its failure: the child's own, else from its exit
  // status.
  std::string Reason() const {
    if (result.is_object() && result.contains("reason") && result["reason"].is_string()) {
      return result["reason"].get<std::string>();
    }
    if (!started || !exitStatus) return "";
    switch (*exitStatus) {
      case kExitOk: return "";
      case kExitInterrupted: return "interrupted";
      case kExitInUse: return "in use";
      case kExitNoDevice: return "no device";
      case kExitInputRefused: return "input";
      default: return "refused";
    }
  }

  // What went wrong, in one line, from the child's events.
  std::string Detail() const {
    if (!started) return notAttemptedWhy;
    if (exitStatus && *exitStatus == kExitOk) return "";
    std::string text;
    if (const json t = FailedTarget(); t.is_object()) {
      text = t.value("target", "?");
      if (t.contains("step") && t["step"].is_string()) text += ": " + t["step"].get<std::string>();
      if (t.contains("reason") && t["reason"].is_string()) text += " (" + t["reason"].get<std::string>() + ")";
      if (t.contains("message") && t["message"].is_string()) text += " " + t["message"].get<std::string>();
    }
    if (const auto [name, command] = Incomplete(); !command.empty()) {
      text += "; " + name + " was left without complete firmware: " + command;
    }
    if (text.empty() && !lastError.empty()) text = lastError;
    if (text.empty() && !target.empty()) text = target + (phase.empty() ? "" : ": " + phase);
    if (exitStatus) text += (text.empty() ? "" : "; ") + std::string("exit status ") + std::to_string(*exitStatus);
    return PrintableText(text);
  }

  // Takes one line of the child's stdout; true when it was an event.
  bool TakeEvent(json& event) {
    if (!event.is_object()) return false;
    const std::string kind = event.value("event", "");
    auto text = [&](const char* key) {
      const auto it = event.find(key);
      return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (kind == "target") {
      if (text("state") == "begin") {
        target = text("target");
        phase.clear();
        percent = -1;
      }
    } else if (kind == "phase") {
      target = text("target").empty() ? target : text("target");
      phase = text("phase");
      percent = -1;
    } else if (kind == "progress") {
      const auto it = event.find("percent");
      if (it != event.end() && it->is_number()) percent = std::clamp(it->get<int>(), 0, 100);
      if (!text("phase").empty()) phase = text("phase");
    } else if (kind == "message") {
      if (text("caption") == "Error") lastError = text("text");
    } else if (kind == "result") {
      result = event;
    }
    return true;
  }

};

// ---------------------------------------------------------------------------
// Output: merged events (--json), status lines redrawn in place (terminal),
// or a line per change.

class Reporter {
 public:
  Reporter(bool json, bool redraw, bool quiet = false)
      : json_(json), redraw_(redraw && !json && !quiet), quiet_(quiet) {}

  bool Json() const { return json_; }
  std::FILE* Human() const { return json_ ? stderr : stdout; }

  void Event(const Job& job, json event) {
    if (!json_) return;
    event["port"] = job.port;
    // The stream's version is the coordinator's, told once.
    event.erase("version");
    Print(std::move(event));
  }
  void Own(const json& event) {
    if (!json_) return;
    Print(event);
  }

  // What goes on, beside the results: left out with --quiet.
  void Progress(const std::string& text) {
    if (!quiet_) Note(text);
  }

  void Note(const std::string& text) {
    ClearBlock();
    std::fprintf(Human(), "%s\n", text.c_str());
    std::fflush(Human());
  }

  // Status lines: redrawn as a block on a terminal, else a line per change.
  void Status(std::vector<Job>& jobs, bool force) {
    if (json_ || quiet_) return;
    if (redraw_) {
      const auto now = Clock::now();
      if (!force && now - lastDraw_ < kRedrawPeriod) return;
      lastDraw_ = now;
      // Each line within the terminal's width, so that moving up over the
      // block lands on its first line.
      const int columns = TerminalColumns(stdout);
      std::string frame;
      for (const Job& job : jobs) {
        frame += "\r\x1b[K" + FitColumns(Line(job), (columns > 0 ? columns : LiveBlock::kDefaultColumns) - 1) + "\n";
      }
      if (frame == lastFrame_ && drawn_ == jobs.size()) return;
      // Over the previous block in place: no blank moment between frames.
      if (drawn_ > 0) std::printf("\x1b[%zuA", drawn_);
      std::fputs(frame.c_str(), stdout);
      lastFrame_ = std::move(frame);
      drawn_ = jobs.size();
      std::fflush(stdout);
      return;
    }
    for (Job& job : jobs) {
      if (!job.started) continue;
      const std::string state = job.exitStatus ? job.Status() : job.target + " " + job.phase;
      const bool stepped = job.percent >= 0 && (job.printedPercent < 0 || job.percent >= job.printedPercent + 10 ||
                                                job.percent < job.printedPercent ||
                                                (job.percent == 100 && job.printedPercent != 100));
      if (state == job.printedState && !stepped) continue;
      job.printedState = state;
      if (job.exitStatus) {
        std::printf("%s: %s\n", PrintableText(job.port).c_str(), job.Status().c_str());
      } else {
        if (stepped) job.printedPercent = job.percent;
        std::printf("%s\n", Line(job).c_str());
      }
    }
    std::fflush(stdout);
  }

  // Leaves the redrawn block as it stands: later text goes below it.
  void EndBlock() {
    drawn_ = 0;
    lastFrame_.clear();
  }

 private:
  static std::string Line(const Job& job) {
    char line[160];
    if (!job.started || job.exitStatus) {
      std::snprintf(line, sizeof line, "%-14s %s", PrintableText(job.port).c_str(), job.Status().c_str());
    } else if (job.percent >= 0) {
      std::snprintf(line, sizeof line, "%-14s %-11s %-10s %3d%%", PrintableText(job.port).c_str(),
                    job.target.empty() ? "starting" : job.target.c_str(), job.phase.c_str(), job.percent);
    } else {
      std::snprintf(line, sizeof line, "%-14s %-11s %s", PrintableText(job.port).c_str(),
                    job.target.empty() ? "starting" : job.target.c_str(), job.phase.c_str());
    }
    return line;
  }
  void ClearBlock() {
    if (!redraw_ || drawn_ == 0) return;
    std::printf("\x1b[%zuA", drawn_);
    for (std::size_t i = 0; i < drawn_; ++i) std::printf("\r\x1b[K\n");
    std::printf("\x1b[%zuA", drawn_);
    drawn_ = 0;
    lastFrame_.clear();
  }

  void Print(json event) {
    if (!versioned_) {
      versioned_ = true;
      event["version"] = kJsonVersion;
    }
    std::printf("%s\n", event.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  }

  const bool json_;
  const bool redraw_;
  const bool quiet_;
  bool versioned_ = false;
  std::size_t drawn_ = 0;
  std::string lastFrame_;
  Clock::time_point lastDraw_{};
};

// ---------------------------------------------------------------------------
// The loop that runs the children.

class Coordinator {
 public:
  Coordinator(const ManyOptions& options, Reporter& reporter)
      : options_(options), reporter_(reporter), self_(SelfExecutable()) {}

  std::vector<Job>& Jobs() { return jobs_; }
  bool Interrupted() const { return interrupted_; }
  // A signal that came after the last round.
  bool SignalWaiting() { return !signals_.Take().empty(); }
  int SignalFd() const { return signals_.Fd(); }

  // A job that is not to run (`whyNot`) is only listed.
  std::size_t Add(const std::string& port, const std::string& whyNot = "",
                  std::optional<PresentDevice> device = std::nullopt) {
    Job job;
    job.port = port;
    job.device = std::move(device);
    job.notAttemptedWhy = whyNot;
    jobs_.push_back(std::move(job));
    if (whyNot.empty()) queue_.push_back(jobs_.size() - 1);
    return jobs_.size() - 1;
  }

  std::size_t Running() const {
    return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.Running(); }));
  }
  bool Idle() const { return queue_.empty() && Running() == 0; }

  // Starts queued jobs while there is room.
  void StartQueued() {
    while (!queue_.empty() && !interrupted_ &&
           (options_.jobs <= 0 || Running() < static_cast<std::size_t>(options_.jobs))) {
      Job& job = jobs_[queue_.front()];
      queue_.pop_front();
      std::vector<std::string> argv{self_, "upgrade", "--port", job.port, "--json"};
      argv.insert(argv.end(), options_.childArgs.begin(), options_.childArgs.end());
      job.child = std::make_unique<ChildProcess>(argv);
      if (self_.empty() || !job.child->Started()) {
        job.notAttemptedWhy = "could not start its upgrade process";
        job.child.reset();
        continue;
      }
      job.started = true;
      job.startedAt = std::chrono::system_clock::now();
      job.startedSteady = Clock::now();
    }
  }

  // One round: waits up to `wait` for the children, a signal or `extraFd`.
  // Returns whether extraFd became readable. Jobs that ended are in
  // `finished` afterwards.
  bool Pump(Clock::duration wait, int extraFd, std::vector<std::size_t>& finished) {
    StartQueued();
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, bool>> owners;  // job, stderr
    fds.push_back({signals_.Fd(), POLLIN, 0});
    owners.push_back({SIZE_MAX, false});
    if (extraFd >= 0) {
      fds.push_back({extraFd, POLLIN, 0});
      owners.push_back({SIZE_MAX, true});
    }
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (!jobs_[i].Running()) continue;
      for (bool err : {false, true}) {
        const int fd = err ? jobs_[i].child->ErrFd() : jobs_[i].child->OutFd();
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        owners.push_back({i, err});
      }
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    ms = std::clamp<long long>(ms, 0, kRedrawPeriod.count());
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
    bool extraReady = false;
    if (n > 0) {
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        const auto [index, err] = owners[k];
        if (index == SIZE_MAX) {
          if (err) {
            extraReady = true;
          } else {
            for (int sig : signals_.Take()) Forward(sig);
          }
          continue;
        }
        Job& job = jobs_[index];
        for (const std::string& line : job.child->ReadLines(err)) Take(job, line, err);
      }
    }
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      Job& job = jobs_[i];
      if (!job.Running()) continue;
      // Its output is read to the end before it counts as finished.
      if (job.child->OutFd() >= 0 || job.child->ErrFd() >= 0) {
        if (!job.child->Poll()) continue;
        for (bool err : {false, true}) {
          for (int round = 0; round < 64 && (err ? job.child->ErrFd() : job.child->OutFd()) >= 0; ++round) {
            for (const std::string& line : job.child->ReadLines(err)) Take(job, line, err);
          }
        }
      }
      if (const auto status = job.child->Poll()) {
        job.exitStatus = *status;
        if (!job.result.is_object()) RecordLostChild(job);
        finished.push_back(i);
      }
    }
    reporter_.Status(jobs_, !finished.empty());
    return extraReady;
  }

  void Forward(int sig) {
    if (!interrupted_) {
      reporter_.Note("Interrupted: passing it on to every running upgrade; each stops safely.");
    }
    interrupted_ = true;
    while (!queue_.empty()) {
      jobs_[queue_.front()].notAttemptedWhy = "interrupted before it started";
      queue_.pop_front();
    }
    for (Job& job : jobs_) {
      if (job.Running()) job.child->Signal(sig);
    }
  }

 private:
  // A child that ended without its result wrote no record line: the
  // coordinator writes one for it, saying what it last told.
  void RecordLostChild(const Job& job) {
    if (options_.record == nullptr) return;
    RecordDevice device;
    device.port = job.port;
    if (job.device) {
      device.vendorId = job.device->vid;
      device.productId = job.device->pid;
      device.product = job.device->product;
    }
    json targets = json::array();
    if (!job.target.empty()) {
      // Whether the device was changed cannot be told from here.
      targets.push_back({{"target", job.target}, {"status", "unknown"}, {"step", job.phase}});
    }
    json outcome{{"targets", targets}, {"exit_status", *job.exitStatus}, {"ended", "without a result"}};
    if (*job.exitStatus > 128) outcome["reason"] = "interrupted";
    options_.record->Append(device, job.startedAt, Clock::now() - job.startedSteady, outcome);
  }

  // Only the child's events are read; its people's lines (stderr) are said
  // again by its events, and are left alone.
  void Take(Job& job, const std::string& line, bool fromStderr) {
    if (fromStderr) return;
    json event = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!event.is_discarded() && job.TakeEvent(event)) reporter_.Event(job, std::move(event));
  }

  const ManyOptions& options_;
  Reporter& reporter_;
  const std::string self_;
  SignalCatcher signals_;
  std::vector<Job> jobs_;
  std::deque<std::size_t> queue_;
  bool interrupted_ = false;
};

void PrintTable(Reporter& reporter, const std::vector<Job>& jobs) {
  std::FILE* out = reporter.Human();
  std::fprintf(out, "%-14s %-14s %s\n", "PORT", "RESULT", "DETAIL");
  for (const Job& job : jobs) {
    std::fprintf(out, "%-14s %-14s %s\n", PrintableText(job.port).c_str(), job.Status().c_str(),
                 job.Detail().c_str());
  }
  std::fflush(out);
}

json DeviceResult(const Job& job) {
  json device{{"port", job.port}, {"status", job.Status()}};
  device["exit_status"] = job.exitStatus ? json(*job.exitStatus) : json(nullptr);
  if (job.result.is_object() && job.result.contains("targets")) device["targets"] = job.result["targets"];
  const std::string reason = job.Reason();
  device["reason"] = reason.empty() ? json(nullptr) : json(reason);
  device["message"] = job.result.is_object() && job.result.contains("message") ? job.result["message"]
                      : job.lastError.empty()                                  ? json(nullptr)
                                                                               : json(job.lastError);
  const auto [name, command] = job.Incomplete();
  device["incomplete"] = command.empty() ? json(nullptr) : json(name);
  device["recovery"] = command.empty() ? json(nullptr) : json(command);
  const std::string detail = job.Detail();
  if (!detail.empty()) device["detail"] = detail;
  return device;
}

std::optional<PackageIds> IdsOrSay(const ResourceProvider& resources, const char* mode) {
  // Each child is confined to its device by its own --port; the coordinator
  // itself looks at every port, and the library's view honours IAP_PORT.
  ::unsetenv("IAP_PORT");
  std::optional<PackageIds> ids = ReadPackageIds(resources);
  if (!ids) {
    std::fprintf(stderr, "kez-iaptool upgrade %s: the package cannot be loaded; nothing was sent.\n", mode);
  }
  return ids;
}

}  // namespace

int RunUpgradeAll(const ManyOptions& options, const ResourceProvider& resources) {
  const std::optional<PackageIds> ids = IdsOrSay(resources, "--all");
  if (!ids) return kExitInputRefused;
  const std::vector<PresentDevice> devices = FindPackageDevices(*ids);
  Reporter reporter(options.json, ::isatty(STDOUT_FILENO) == 1, options.quiet);
  if (devices.empty()) {
    reporter.Note("No device of this package is plugged in.");
    reporter.Own({{"event", "result"}, {"devices", json::array()}, {"exit_status", kExitNoDevice}});
    return kExitNoDevice;
  }

  Coordinator coordinator(options, reporter);
  reporter.Progress("Upgrading " + std::to_string(devices.size()) + " device(s):");
  for (const PresentDevice& d : devices) {
    if (d.port.empty()) {
      // Without a port it cannot be told from the others by its own process.
      coordinator.Add("(unknown)", "its port cannot be told: upgrade it alone");
      continue;
    }
    coordinator.Add(d.port, "", d);
  }
  std::vector<Job>& jobs = coordinator.Jobs();
  std::vector<std::size_t> finished;
  while (true) {
    coordinator.Pump(kRedrawPeriod, -1, finished);
    finished.clear();
    bool pending = false;
    for (const Job& job : jobs) pending |= job.Running();
    if (!pending && coordinator.Idle()) break;
  }
  reporter.Status(jobs, true);
  reporter.EndBlock();

  bool allOk = true;
  json results = json::array();
  for (const Job& job : jobs) {
    allOk &= job.exitStatus && *job.exitStatus == kExitOk;
    results.push_back(DeviceResult(job));
  }
  // From here an interrupt ends the process at once, its result told as
  // interrupted; one that came before is taken into the result.
  const json interrupted{{"event", "result"}, {"devices", results}, {"exit_status", kExitInterrupted}};
  EndProcessOnInterrupt(options.json ? interrupted.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" : "",
                        "kez-iaptool: interrupted\n");
  const bool stopped = coordinator.Interrupted() || coordinator.SignalWaiting();
  const int status = stopped ? kExitInterrupted : allOk ? kExitOk : kExitFailed;
  PrintTable(reporter, jobs);
  reporter.Own({{"event", "result"}, {"devices", results}, {"exit_status", status}});
  return status;
}

int RunUpgradeWatch(const ManyOptions& options, const ResourceProvider& resources) {
  const std::optional<PackageIds> ids = IdsOrSay(resources, "--watch");
  if (!ids) return kExitInputRefused;
  // Each device is reported by its own lines; a redrawn block would grow
  // without end.
  Reporter reporter(options.json, /*redraw=*/false, options.quiet);
  Coordinator coordinator(options, reporter);

  // Listening starts before the first look, so nothing plugged in between
  // goes unseen.
  std::unique_ptr<iap::DeviceNoticeSource> notices = iap::CreateDeviceNoticeSource();
  if (!notices) {
    std::fprintf(stderr, "kez-iaptool upgrade --watch: device notices cannot be had on this system.\n");
    return kExitFailed;
  }

  // A port is disarmed from the start of its upgrade until it has stayed
  // empty for the settle time: a device that resets after its upgrade comes
  // back at the same port sooner than a person can swap it for another.
  struct PortState {
    std::optional<std::size_t> job;  // its upgrade
    std::optional<Clock::time_point> emptySince;
  };
  std::map<std::string, PortState> ports;
  const auto settle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.settle));
  int upgraded = 0;
  int failed = 0;
  std::set<std::string> unnamed;

  auto tally = [&] {
    return "Tally: " + std::to_string(upgraded) + " upgraded, " + std::to_string(failed) + " failed";
  };
  auto scan = [&] {
    const auto now = Clock::now();
    std::set<std::string> present;
    std::set<std::string> busy;
    for (const auto& [port, st] : ports) {
      if (st.job && !coordinator.Jobs()[*st.job].exitStatus) busy.insert(port);
    }
    for (const PresentDevice& d : FindPackageDevices(*ids, busy)) {
      if (d.port.empty()) {
        if (unnamed.insert(d.path).second) {
          reporter.Note("A device whose port cannot be told is left alone: " + PrintableText(d.path));
        }
        continue;
      }
      present.insert(d.port);
      if (ports.contains(d.port)) continue;
      reporter.Progress(PrintableText(d.port) + ": plugged in, upgrading");
      ports[d.port].job = coordinator.Add(d.port, "", d);
    }
    for (auto it = ports.begin(); it != ports.end();) {
      PortState& st = it->second;
      const bool busy = st.job && !coordinator.Jobs()[*st.job].exitStatus &&
                        coordinator.Jobs()[*st.job].notAttemptedWhy.empty();
      if (busy || present.contains(it->first)) {
        st.emptySince.reset();
      } else if (!st.emptySince) {
        st.emptySince = now;
      } else if (now - *st.emptySince >= settle) {
        it = ports.erase(it);
        continue;
      }
      ++it;
    }
  };

  reporter.Progress("Waiting for devices of this package (Ctrl-C ends).");
  scan();
  std::vector<std::size_t> finished;
  while (!coordinator.Interrupted()) {
    // Wake for the first port whose settle time runs out.
    auto wait = Clock::duration(kRedrawPeriod);
    for (const auto& [port, st] : ports) {
      if (st.emptySince) wait = std::min(wait, *st.emptySince + settle - Clock::now());
    }
    const bool noticed = coordinator.Pump(std::max(wait, Clock::duration::zero()), notices->Fd(), finished);
    bool rescan = noticed || !finished.empty();
    if (noticed) notices->ReadNotices();
    for (std::size_t i : finished) {
      const Job& job = coordinator.Jobs()[i];
      if (job.exitStatus == kExitOk) {
        ++upgraded;
      } else if (job.exitStatus != kExitInterrupted) {
        ++failed;
      }
      const std::string detail = job.Detail();
      reporter.Note(PrintableText(job.port) + ": " + job.Status() + (detail.empty() ? "" : " (" + detail + ")") +
                    "; " + tally());
      const auto [name, command] = job.Incomplete();
      const std::string reason = job.Reason();
      reporter.Own({{"event", "tally"}, {"port", job.port}, {"status", job.Status()},
                    {"reason", reason.empty() ? json(nullptr) : json(reason)},
                    {"incomplete", command.empty() ? json(nullptr) : json(name)},
                    {"recovery", command.empty() ? json(nullptr) : json(command)},
                    {"upgraded", upgraded}, {"failed", failed}});
    }
    finished.clear();
    for (const auto& [port, st] : ports) {
      if (st.emptySince && Clock::now() - *st.emptySince >= settle) rescan = true;
    }
    if (rescan && !coordinator.Interrupted()) scan();
  }

  // Interrupted: the running upgrades finish or stop as a single one does.
  while (!coordinator.Idle()) {
    coordinator.Pump(kRedrawPeriod, -1, finished);
    for (std::size_t i : finished) {
      const Job& job = coordinator.Jobs()[i];
      if (job.exitStatus == kExitOk) {
        ++upgraded;
      } else if (job.exitStatus != kExitInterrupted) {
        ++failed;
      }
      reporter.Note(PrintableText(job.port) + ": " + job.Status());
    }
    finished.clear();
  }
  int interruptedCount = 0;
  for (const Job& job : coordinator.Jobs()) interruptedCount += job.exitStatus == kExitInterrupted ? 1 : 0;
  reporter.Note(tally() + (interruptedCount > 0 ? ", " + std::to_string(interruptedCount) + " interrupted" : ""));
  json results = json::array();
  for (const Job& job : coordinator.Jobs()) results.push_back(DeviceResult(job));
  const json result{{"event", "result"}, {"devices", results}, {"upgraded", upgraded}, {"failed", failed},
                    {"exit_status", kExitInterrupted}};
  // Another interrupt now tells the same result and ends the process.
  EndProcessOnInterrupt(options.json ? result.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" : "",
                        "");
  reporter.Own(result);
  return kExitInterrupted;
}

}  // namespace kez::cli
