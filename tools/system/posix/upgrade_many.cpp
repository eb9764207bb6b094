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
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "cli_words.h"
#include "console.h"
#include "device_select.h"
#include "exit_codes.h"
#include "live_block.h"
#include "many_jobs.h"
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
    // Nor may a file size limit: a write past it fails with EFBIG instead,
    // which is told in words.
    ::sigaction(SIGXFSZ, &ignore, &savedFileSize_);
  }
  // The interrupts stay handled until the process ends (console.h): they
  // never get their default actions back.
  ~SignalCatcher() {
    if (!InterruptsEndProcess()) EndProcessOnInterrupt("", "kez-iaptool: interrupted\n");
    ::sigaction(SIGPIPE, &savedPipe_, nullptr);
    ::sigaction(SIGXFSZ, &savedFileSize_, nullptr);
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
  struct sigaction savedFileSize_ {};
};

// ---------------------------------------------------------------------------
// One device's upgrade: its child and what it reported.

struct Job : JobReport {
  std::optional<PresentDevice> device;  // as found before its upgrade
  std::unique_ptr<ChildProcess> child;
  std::chrono::system_clock::time_point startedAt{};
  Clock::time_point startedSteady{};
  int printedPercent = -1;
  std::string printedState;
};

// By the order they were added; --watch forgets each once it is told.
using Jobs = std::map<std::size_t, Job>;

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
    Flush(Human());
  }

  // A child's warning: on stderr, also with --quiet.
  void Warn(const std::string& port, const std::string& message) {
    ClearBlock();
    Flush(stdout);
    std::fprintf(stderr, "%s: %s\n", PrintableText(port).c_str(),
                 Say({"warning: {1}", "警告：{1}"}, {PrintableText(message)}).c_str());
    Flush(stderr);
  }

  // Flushes `out`; an output that cannot take more (a full disk, a file size
  // limit) is said once on stderr, and the upgrades go on.
  void Flush(std::FILE* out) {
    if (std::fflush(out) == 0 && std::ferror(out) == 0) return;
    const int error = errno;
    std::clearerr(out);
    // A reader that went away (| head) is no fault to tell.
    if (error == EPIPE || outputFailed_.contains(out)) return;
    outputFailed_.insert(out);
    const std::string line =
        Say({"kez-iaptool: the output cannot be written ({1}); the upgrades go on\n",
             "kez-iaptool：无法写出输出（{1}）；升级继续进行\n"},
            {std::strerror(error)});
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }

  // Status lines: redrawn as a block on a terminal, else a line per change.
  void Status(Jobs& jobs, bool force) {
    if (json_ || quiet_) return;
    if (redraw_) {
      const auto now = Clock::now();
      if (!force && now - lastDraw_ < kRedrawPeriod) return;
      lastDraw_ = now;
      // Each line within the terminal's width, so that moving up over the
      // block lands on its first line.
      const int columns = TerminalColumns(stdout);
      std::string frame;
      for (const auto& [id, job] : jobs) {
        frame += "\r\x1b[K" +
                 FitColumns(Line(job), (columns > 0 ? columns : LiveBlock::kDefaultColumns) - 1) +
                 "\n";
      }
      if (frame == lastFrame_ && drawn_ == jobs.size()) return;
      // Over the previous block in place: no blank moment between frames.
      if (drawn_ > 0) std::printf("\x1b[%zuA", drawn_);
      std::fputs(frame.c_str(), stdout);
      lastFrame_ = std::move(frame);
      drawn_ = jobs.size();
      Flush(stdout);
      return;
    }
    for (auto& [id, job] : jobs) {
      if (!job.started) continue;
      const std::string state = job.exitStatus ? job.Status() : job.target + " " + job.phase;
      const bool stepped =
          job.percent >= 0 &&
          (job.printedPercent < 0 || job.percent >= job.printedPercent + 10 ||
           job.percent < job.printedPercent || (job.percent == 100 && job.printedPercent != 100));
      if (state == job.printedState && !stepped) continue;
      job.printedState = state;
      if (job.exitStatus) {
        std::printf("%s: %s\n", PrintableText(job.port).c_str(), job.Status().c_str());
      } else {
        if (stepped) job.printedPercent = job.percent;
        std::printf("%s\n", Line(job).c_str());
      }
    }
    Flush(stdout);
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
      std::snprintf(line, sizeof line, "%-14s %s", PrintableText(job.port).c_str(),
                    job.Status().c_str());
    } else if (job.percent >= 0) {
      std::snprintf(line, sizeof line, "%-14s %-11s %-10s %3d%%", PrintableText(job.port).c_str(),
                    job.target.empty() ? "starting" : job.target.c_str(), job.phase.c_str(),
                    job.percent);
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
    Flush(stdout);
  }

  const bool json_;
  const bool redraw_;
  const bool quiet_;
  bool versioned_ = false;
  std::set<std::FILE*> outputFailed_;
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

  Jobs& AllJobs() { return jobs_; }
  Job& At(std::size_t id) { return jobs_.at(id); }
  bool Interrupted() const { return interrupted_; }
  // A signal that came after the last round.
  bool SignalWaiting() { return !signals_.Take().empty(); }
  int SignalFd() const { return signals_.Fd(); }

  // A job that is not to run (`whyNot`) is only listed. Returns its id.
  std::size_t Add(const std::string& port, const std::string& whyNot = "",
                  std::optional<PresentDevice> device = std::nullopt) {
    const std::size_t id = nextId_++;
    Job& job = jobs_[id];
    job.port = port;
    job.device = std::move(device);
    job.notAttemptedWhy = whyNot;
    if (whyNot.empty()) queue_.push_back(id);
    return id;
  }
  // --watch: a job that was told is forgotten, so that nothing grows with
  // every device plugged in.
  void Forget(std::size_t id) { jobs_.erase(id); }

  std::size_t Running() const {
    return static_cast<std::size_t>(std::count_if(
        jobs_.begin(), jobs_.end(), [](const auto& j) { return j.second.Running(); }));
  }
  bool Idle() const { return queue_.empty() && Running() == 0; }

  // Starts queued jobs while there is room. A child that cannot be started
  // for want of descriptors, processes or memory waits for one that runs to
  // end; with none running, its device is given up.
  void StartQueued() {
    while (!queue_.empty() && !interrupted_ && !waitingForSlot_ &&
           (options_.jobs <= 0 || Running() < static_cast<std::size_t>(options_.jobs))) {
      Job& job = jobs_.at(queue_.front());
      std::vector<std::string> argv{self_, "upgrade", "--port", job.port, "--json"};
      argv.insert(argv.end(), options_.childArgs.begin(), options_.childArgs.end());
      auto child = std::make_unique<ChildProcess>(argv);
      if (self_.empty() || !child->Started()) {
        if (!self_.empty() && CouldStartLater(child->StartError())) break;
        job.notAttemptedWhy = CannotStart(child->StartError());
        givenUp_.push_back(queue_.front());
        queue_.pop_front();
        continue;
      }
      queue_.pop_front();
      job.child = std::move(child);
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
    finished.insert(finished.end(), givenUp_.begin(), givenUp_.end());
    givenUp_.clear();
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, bool>> owners;  // job, stderr
    fds.push_back({signals_.Fd(), POLLIN, 0});
    owners.push_back({SIZE_MAX, false});
    if (extraFd >= 0) {
      fds.push_back({extraFd, POLLIN, 0});
      owners.push_back({SIZE_MAX, true});
    }
    for (auto& [id, job] : jobs_) {
      if (!job.Running()) continue;
      for (bool err : {false, true}) {
        const int fd = err ? job.child->ErrFd() : job.child->OutFd();
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        owners.push_back({id, err});
      }
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    ms = std::clamp<long long>(ms, 0, kRedrawPeriod.count());
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
    bool extraReady = false;
    if (n > 0) {
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        const auto [id, err] = owners[k];
        if (id == SIZE_MAX) {
          if (err) {
            extraReady = true;
          } else {
            for (int sig : signals_.Take()) Forward(sig);
          }
          continue;
        }
        Job& job = jobs_.at(id);
        for (const std::string& line : job.child->ReadLines(err)) Take(job, line, err);
      }
    }
    for (auto& [id, job] : jobs_) {
      if (!job.Running()) continue;
      // Its output is read to the end before it counts as finished.
      if (job.child->OutFd() >= 0 || job.child->ErrFd() >= 0) {
        if (!job.child->Poll()) continue;
        for (bool err : {false, true}) {
          for (int round = 0; round < 64 && (err ? job.child->ErrFd() : job.child->OutFd()) >= 0;
               ++round) {
            for (const std::string& line : job.child->ReadLines(err)) Take(job, line, err);
          }
        }
      }
      const auto status = job.child->Poll();
      if (!status) continue;
      // A slot is free again: a child that could not be started may now be.
      waitingForSlot_ = false;
      if (const int error = job.child->StartError(); error != 0) {
        // Its exec failed: nothing of the upgrade ran.
        job.started = false;
        job.child.reset();
        if (CouldStartLater(error)) {
          queue_.push_front(id);
        } else {
          job.notAttemptedWhy = CannotStart(error);
          finished.push_back(id);
        }
        continue;
      }
      job.exitStatus = *status;
      if (!job.result.is_object()) RecordLostChild(job);
      finished.push_back(id);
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
      jobs_.at(queue_.front()).notAttemptedWhy = "interrupted before it started";
      queue_.pop_front();
    }
    for (auto& [id, job] : jobs_) {
      if (job.Running()) job.child->Signal(sig);
    }
  }

 private:
  // A child that could not be started waits for a running one to end; the
  // wait is said once per run of waiting.
  bool CouldStartLater(int error) {
    if (!ShortOfResources(error) || Running() == 0) return false;
    if (!waitingSaid_) {
      reporter_.Progress(
          Say({"Waiting for a free slot: {1}", "等待空闲名额：{1}"}, {ShortOf(error)}));
    }
    waitingSaid_ = true;
    waitingForSlot_ = true;
    return true;
  }
  static std::string ShortOf(int error) {
    return error == EMFILE || error == ENFILE ? Say({"too many open files", "打开的文件过多"})
           : error == ENOMEM                  ? Say({"out of memory", "内存不足"})
                                              : Say({"too many processes", "进程过多"});
  }
  std::string CannotStart(int error) const {
    const std::string base = Say({"could not start its upgrade process", "无法启动其升级进程"});
    if (self_.empty() || error == 0) return base;
    return base + ": " +
           (ShortOfResources(error) ? ShortOf(error) : std::string(std::strerror(error)));
  }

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
    json outcome{
        {"targets", targets}, {"exit_status", *job.exitStatus}, {"ended", "without a result"}};
    if (*job.exitStatus > 128) outcome["reason"] = "interrupted";
    options_.record->Append(device, job.startedAt, Clock::now() - job.startedSteady, outcome);
  }

  // The child's events are merged; its warnings are shown with its port.
  // Its people's lines (stderr) are mostly said again by its events: the
  // last few are kept for its failure's detail.
  void Take(Job& job, const std::string& line, bool fromStderr) {
    if (fromStderr) {
      job.TakeStderr(line);
      return;
    }
    json event = json::parse(line, nullptr, /*allow_exceptions=*/false);
    std::string warning;
    if (event.is_discarded() || !job.TakeEvent(event, warning)) {
      // Not an event: something the child said that nothing else will.
      job.TakeStderr(line);
      return;
    }
    if (!warning.empty()) reporter_.Warn(job.port, warning);
    reporter_.Event(job, std::move(event));
  }

  const ManyOptions& options_;
  Reporter& reporter_;
  const std::string self_;
  SignalCatcher signals_;
  Jobs jobs_;
  std::size_t nextId_ = 0;
  std::deque<std::size_t> queue_;
  std::vector<std::size_t> givenUp_;  // not started, until Pump tells them
  bool interrupted_ = false;
  bool waitingForSlot_ = false;
  bool waitingSaid_ = false;
};

void PrintTable(Reporter& reporter, const Jobs& jobs) {
  std::FILE* out = reporter.Human();
  std::fprintf(out, "%-14s %-14s %s\n", "PORT", "RESULT", "DETAIL");
  for (const auto& [id, job] : jobs) {
    std::fprintf(out, "%-14s %-14s %s\n", PrintableText(job.port).c_str(), job.Status().c_str(),
                 job.Detail().c_str());
  }
  reporter.Flush(out);
}

json DeviceResult(const Job& job) {
  json device{{"port", job.port}, {"status", job.Status()}};
  device["exit_status"] = job.exitStatus ? json(*job.exitStatus) : json(nullptr);
  if (job.result.is_object() && job.result.contains("targets"))
    device["targets"] = job.result["targets"];
  const std::string reason = job.Reason();
  device["reason"] = reason.empty() ? json(nullptr) : json(reason);
  device["message"] = job.result.is_object() && job.result.contains("message")
                          ? job.result["message"]
                      : job.lastError.empty() ? json(nullptr)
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
  // itself looks at every port, whatever IAP_PORT the library started with.
  ConfineToPort("");
  std::optional<PackageIds> ids = ReadPackageIds(resources);
  if (!ids) {
    std::fprintf(stderr,
                 "kez-iaptool upgrade %s: the package cannot be loaded; nothing was sent.\n", mode);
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
  Jobs& jobs = coordinator.AllJobs();
  std::vector<std::size_t> finished;
  while (true) {
    coordinator.Pump(kRedrawPeriod, -1, finished);
    finished.clear();
    if (coordinator.Idle()) break;
  }
  reporter.Status(jobs, true);
  reporter.EndBlock();

  bool allOk = true;
  bool recordLost = false;  // every device upgraded, but a record line is missing
  json results = json::array();
  for (const auto& [id, job] : jobs) {
    recordLost |= job.exitStatus == kExitRecordLost;
    allOk &= job.exitStatus && (*job.exitStatus == kExitOk || *job.exitStatus == kExitRecordLost);
    results.push_back(DeviceResult(job));
  }
  // From here an interrupt ends the process at once, its result told as
  // interrupted; one that came before is taken into the result.
  const json interrupted{
      {"event", "result"}, {"devices", results}, {"exit_status", kExitInterrupted}};
  EndProcessOnInterrupt(
      options.json ? interrupted.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" : "",
      "kez-iaptool: interrupted\n");
  const bool stopped = coordinator.Interrupted() || coordinator.SignalWaiting();
  const int status = stopped      ? kExitInterrupted
                     : !allOk     ? kExitFailed
                     : recordLost ? kExitRecordLost
                                  : kExitOk;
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
    std::fprintf(stderr,
                 "kez-iaptool upgrade --watch: device notices cannot be had on this system.\n");
    return kExitFailed;
  }

  // A port is disarmed from the start of its upgrade until it has stayed
  // empty for the settle time: a device that resets after its upgrade comes
  // back at the same port sooner than a person can swap it for another.
  struct PortState {
    std::optional<std::size_t> job;  // its upgrade, until it has ended
    std::optional<Clock::time_point> emptySince;
  };
  std::map<std::string, PortState> ports;
  const auto settle =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.settle));
  WatchSummary summary;
  std::set<std::string> unnamed;

  auto scan = [&] {
    const auto now = Clock::now();
    std::set<std::string> present;
    std::set<std::string> busy;
    for (const auto& [port, st] : ports) {
      if (st.job) busy.insert(port);
    }
    for (const PresentDevice& d : FindPackageDevices(*ids, busy)) {
      if (d.port.empty()) {
        if (unnamed.insert(d.path).second) {
          reporter.Note("A device whose port cannot be told is left alone: " +
                        PrintableText(d.path));
        }
        continue;
      }
      present.insert(d.port);
      if (ports.contains(d.port)) continue;
      reporter.Progress(PrintableText(d.port) + ": plugged in, upgrading");
      if (const auto earlier = summary.Arrived(d.port)) {
        reporter.Progress(PrintableText(*earlier) + ": went away; continued at " +
                          PrintableText(d.port));
      }
      ports[d.port].job = coordinator.Add(d.port, "", d);
    }
    for (auto it = ports.begin(); it != ports.end();) {
      PortState& st = it->second;
      if (st.job || present.contains(it->first)) {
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
  // Tells a finished job, takes it into the summary and forgets it.
  auto tell = [&](std::size_t id) {
    const Job& job = coordinator.At(id);
    const WatchSummary::Ending ending = summary.Finished(job, DeviceResult(job));
    if (auto it = ports.find(job.port); it != ports.end() && it->second.job == id) {
      it->second.job.reset();
    }
    const std::string detail = job.Detail();
    std::string line =
        PrintableText(job.port) + ": " + job.Status() + (detail.empty() ? "" : " (" + detail + ")");
    if (ending.continued) line += "; continues " + PrintableText(*ending.continued);
    reporter.Note(line + "; " + summary.Tally());
    if (ending.movedTo) {
      reporter.Progress(PrintableText(job.port) + ": went away; continued at " +
                        PrintableText(*ending.movedTo));
    }
    const auto [name, command] = job.Incomplete();
    const std::string reason = job.Reason();
    reporter.Own({{"event", "tally"},
                  {"port", job.port},
                  {"status", job.Status()},
                  {"reason", reason.empty() ? json(nullptr) : json(reason)},
                  {"incomplete", command.empty() ? json(nullptr) : json(name)},
                  {"recovery", command.empty() ? json(nullptr) : json(command)},
                  {"continues", ending.continued ? json(*ending.continued) : json(nullptr)},
                  {"upgraded", summary.Upgraded()},
                  {"failed", summary.Failed()}});
    coordinator.Forget(id);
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
    const bool noticed =
        coordinator.Pump(std::max(wait, Clock::duration::zero()), notices->Fd(), finished);
    bool rescan = noticed || !finished.empty();
    if (noticed) notices->ReadNotices();
    for (std::size_t id : finished) tell(id);
    finished.clear();
    for (const auto& [port, st] : ports) {
      if (st.emptySince && Clock::now() - *st.emptySince >= settle) rescan = true;
    }
    if (rescan && !coordinator.Interrupted()) scan();
  }

  // Interrupted: the running upgrades finish or stop as a single one does.
  while (!coordinator.Idle()) {
    coordinator.Pump(kRedrawPeriod, -1, finished);
    for (std::size_t id : finished) tell(id);
    finished.clear();
  }
  const int interruptedCount = summary.Interrupted();
  reporter.Note(summary.Tally() + (interruptedCount > 0
                                       ? ", " + std::to_string(interruptedCount) + " interrupted"
                                       : ""));
  // Each port's latest outcome, and the devices a signal kept from starting.
  json results = json::array();
  for (const auto& [port, outcome] : summary.Ports()) results.push_back(outcome.device);
  for (const auto& [id, job] : coordinator.AllJobs()) results.push_back(DeviceResult(job));
  const json result{{"event", "result"},
                    {"devices", results},
                    {"upgraded", summary.Upgraded()},
                    {"failed", summary.Failed()},
                    {"exit_status", kExitInterrupted}};
  // Another interrupt now tells the same result and ends the process.
  EndProcessOnInterrupt(
      options.json ? result.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" : "", "");
  reporter.Own(result);
  return kExitInterrupted;
}

}  // namespace kez::cli
