// --all and --watch on every system: the loop that starts one child per
// device, feeds what they say to the bench's model and tells the sinks. The
// only system calls are the process seam's (child_process.h).
#include "upgrade_many.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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

#include "bus_listing.h"
#include "child_process.h"
#include "cli_messages.h"
#include "cli_words.h"
#include "console.h"
#include "device_select.h"
#include "exit_codes.h"
#include "fleet_events.h"
#include "fleet_model.h"
#include "fleet_sinks.h"
#include "notice_source.h"
#include "reasons.h"
#include "text_safety.h"
#include "tool_environment.h"

namespace kez::cli {

std::vector<std::string> TakeLines(std::string& buffer, bool ended) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = buffer.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  buffer.erase(0, start);
  constexpr std::size_t kMaxLine = 1 << 20;
  if (buffer.size() > kMaxLine || (ended && !buffer.empty())) {
    lines.push_back(buffer);
    buffer.clear();
  }
  return lines;
}

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace ev = events;

// How often the bench's lines are redrawn, as the single upgrade's progress
// bar is; also the longest the loop sleeps without looking at its children.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(200);

// ---------------------------------------------------------------------------
// Output streams: a stream that cannot take more (a full disk, a file size
// limit) is said once on stderr, and the upgrades go on.

class Streams {
 public:
  void Write(std::FILE* out, const std::string& text) {
    std::fputs(text.c_str(), out);
    if (std::fflush(out) == 0 && std::ferror(out) == 0) return;
    const int error = errno;
    std::clearerr(out);
    // A reader that went away (| head) is no fault to tell.
    if (error == EPIPE || failed_.contains(out)) return;
    failed_.insert(out);
    SayWarning(Say({"the output cannot be written ({1}); the upgrades go on",
                    "无法写出输出（{1}）；升级继续进行"},
                   {std::strerror(error)}));
  }
  SinkWriter To(std::FILE* out) {
    return [this, out](const std::string& text) { Write(out, text); };
  }

 private:
  std::set<std::FILE*> failed_;
};

struct Attempt {
  std::optional<PresentDevice> device;  // as found before its upgrade
  std::unique_ptr<ChildProcess> child;
  std::chrono::system_clock::time_point startedAt{};
  Clock::time_point startedSteady{};
};

json DeviceResult(const JobReport& job) {
  json device{{ev::kPort, job.port}, {ev::kStatus, job.Status()}};
  device[ev::kExitStatus] = job.exitStatus ? json(*job.exitStatus) : json(nullptr);
  if (job.result.is_object() && job.result.contains(ev::kTargets))
    device[ev::kTargets] = job.result[ev::kTargets];
  const std::string reason = job.Reason();
  device[ev::kReason] = reason.empty() ? json(nullptr) : json(reason);
  device[ev::kMessageText] = job.result.is_object() && job.result.contains(ev::kMessageText)
                                 ? job.result[ev::kMessageText]
                             : job.lastError.empty() ? json(nullptr)
                                                     : json(job.lastError);
  const auto [name, command] = job.Incomplete();
  device[ev::kIncomplete] = command.empty() ? json(nullptr) : json(name);
  device[ev::kRecovery] = command.empty() ? json(nullptr) : json(command);
  const std::string detail = job.Detail();
  if (!detail.empty()) device[ev::kDetail] = detail;
  // Whether the child kept its --record line ("written" or "lost").
  if (job.result.is_object() && job.result.contains("record"))
    device["record"] = job.result["record"];
  return device;
}

// ---------------------------------------------------------------------------
// The loop that runs the children.

class Bench {
 public:
  Bench(const ManyOptions& options, FleetModel& model, FleetSinks& sinks)
      : options_(options), model_(model), sinks_(sinks), self_(SelfExecutable()) {}

  bool Interrupted() const { return interrupted_; }
  // An interrupt that came after the last round.
  bool InterruptWaiting() { return interrupts_.Take() > 0; }

  // Queues the device at `port`; returns the port of an earlier attempt
  // this one continues (--watch).
  std::optional<std::string> Add(const std::string& port, std::optional<PresentDevice> device) {
    const auto continues = model_.Queue(port);
    attempts_[port] = Attempt{std::move(device), nullptr, {}, {}};
    queue_.push_back(port);
    return continues;
  }
  // Listed, never started.
  void AddNotAttempted(const std::string& port, const std::string& why) {
    model_.Queue(port);
    model_.NotStarted(port, why);
  }

  bool Idle() const { return queue_.empty() && running_.empty(); }
  std::set<std::string> Busy() const {
    std::set<std::string> busy(queue_.begin(), queue_.end());
    busy.insert(running_.begin(), running_.end());
    return busy;
  }

  // One round: waits up to `wait` for the children, an interrupt or the
  // notices. Returns whether notices are waiting; the ports whose attempt
  // ended are in `ended`.
  bool Pump(Clock::duration wait, const iap::DeviceNoticeSource* notices,
            std::vector<std::string>& ended) {
    StartQueued(ended);
    std::vector<ChildProcess*> children;
    for (const std::string& port : running_) children.push_back(attempts_.at(port).child.get());
    const auto ms = std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 0, kRedrawPeriod.count());
    const bool noticed =
        WaitForBench(children, interrupts_, notices, std::chrono::milliseconds(ms));
    for (int n = interrupts_.Take(); n > 0; --n) Forward();
    for (const std::string& port : std::vector<std::string>(running_)) {
      Attempt& a = attempts_.at(port);
      for (bool err : {false, true}) {
        for (const std::string& line : a.child->ReadLines(err)) Take(port, line, err);
      }
      // Its output is read to the end before it counts as finished.
      if (!a.child->Poll()) continue;
      for (bool err : {false, true}) {
        for (int round = 0; round < 64 && a.child->Reading(err); ++round) {
          for (const std::string& line : a.child->ReadLines(err)) Take(port, line, err);
        }
      }
      Reaped(port, *a.child->Poll(), ended);
    }
    return noticed;
  }

  // An attempt ended: told to the sinks, recorded when its child could not.
  void Tell(const std::string& port) {
    const FleetPort* p = model_.Find(port);
    if (p == nullptr) return;
    WatchSummary::Ending ending;
    if (p->job.started && p->job.exitStatus) {
      model_.Ended(port, *p->job.exitStatus, DeviceResult(p->job), &ending);
    }
    sinks_.AttemptEnded(model_, port, ending);
    if (ending.movedTo) {
      sinks_.Note(
          PrintableText(port) + Say({": went away; continued at {1}", "：已断开；在 {1} 继续"},
                                    {PrintableText(*ending.movedTo)}),
          true);
    }
  }

  // Starts queued devices while there is room. A child that cannot be
  // started for want of descriptors, processes or memory waits for one that
  // runs to end; with none running, its device is given up.
  void StartQueued(std::vector<std::string>& ended) {
    while (!queue_.empty() && !interrupted_ && !waitingForSlot_ &&
           (options_.jobs <= 0 || running_.size() < static_cast<std::size_t>(options_.jobs))) {
      const std::string port = queue_.front();
      std::vector<std::string> argv{self_, "upgrade", "--port", port, "--json"};
      argv.insert(argv.end(), options_.childArgs.begin(), options_.childArgs.end());
      auto child = std::make_unique<ChildProcess>(argv);
      if (self_.empty() || !child->Started()) {
        if (!self_.empty() && CouldStartLater(child->StartError())) break;
        queue_.pop_front();
        model_.NotStarted(port, CannotStart(self_.empty() ? 0 : child->StartError()));
        ended.push_back(port);
        continue;
      }
      queue_.pop_front();
      Attempt& a = attempts_.at(port);
      a.child = std::move(child);
      a.startedAt = std::chrono::system_clock::now();
      a.startedSteady = Clock::now();
      running_.push_back(port);
      model_.Started(port);
    }
    ended.insert(ended.end(), givenUp_.begin(), givenUp_.end());
    givenUp_.clear();
  }

 private:
  void Forward() {
    if (!interrupted_) {
      sinks_.Note(Say({"Interrupted: passing it on to every running upgrade; each stops safely.",
                       "已中断：正在转告每个进行中的升级；每个都会安全地停止。"}),
                  false);
    }
    interrupted_ = true;
    for (const std::string& port : queue_) {
      model_.NotStarted(port, Say({"interrupted before it started", "开始前已中断"}));
      givenUp_.push_back(port);
    }
    queue_.clear();
    for (const std::string& port : running_) attempts_.at(port).child->Interrupt();
  }

  void Reaped(const std::string& port, int status, std::vector<std::string>& ended) {
    Attempt& a = attempts_.at(port);
    running_.erase(std::find(running_.begin(), running_.end(), port));
    // A slot is free again: a child that could not be started may now be.
    waitingForSlot_ = false;
    if (const int error = a.child->StartError(); error != 0) {
      // Its exec failed: nothing of the upgrade ran.
      a.child.reset();
      if (CouldStartLater(error)) {
        model_.Queue(port);
        queue_.push_front(port);
      } else {
        model_.NotStarted(port, CannotStart(error));
        ended.push_back(port);
      }
      return;
    }
    FleetPort* p = model_.Find(port);
    p->job.exitStatus = status;
    if (!p->job.result.is_object()) RecordLostChild(p->job, a);
    a.child.reset();
    ended.push_back(port);
  }

  bool CouldStartLater(int error) {
    if (ShortageOf(error) == Shortage::None || running_.empty()) return false;
    if (!waitingSaid_) {
      sinks_.Note(Say({"Waiting for a free slot: {1}", "等待空闲名额：{1}"}, {ShortOf(error)}),
                  true);
    }
    waitingSaid_ = true;
    waitingForSlot_ = true;
    return true;
  }
  static std::string ShortOf(int error) {
    switch (ShortageOf(error)) {
      case Shortage::Files: return Say({"too many open files", "打开的文件过多"});
      case Shortage::Memory: return Say({"out of memory", "内存不足"});
      default: return Say({"too many processes", "进程过多"});
    }
  }
  static std::string CannotStart(int error) {
    const std::string base = Say({"could not start its upgrade process", "无法启动其升级进程"});
    if (error == 0) return base;
    return base + ": " +
           (ShortageOf(error) != Shortage::None ? ShortOf(error) : StartErrorText(error));
  }

  // A child that ended without its result wrote no record line: the
  // coordinator writes one for it, saying what it last told.
  void RecordLostChild(const JobReport& job, const Attempt& a) {
    if (options_.record == nullptr) return;
    RecordDevice device;
    device.port = job.port;
    if (a.device) {
      device.vendorId = a.device->vid;
      device.productId = a.device->pid;
      device.product = a.device->product;
    }
    json targets = json::array();
    if (!job.target.empty()) {
      // Whether the device was changed cannot be told from here.
      targets.push_back({{"target", job.target}, {"status", "unknown"}, {"step", job.phase}});
    }
    json outcome{
        {"targets", targets}, {"exit_status", *job.exitStatus}, {"ended", "without a result"}};
    if (*job.exitStatus > 128) outcome["reason"] = reason::kInterrupted;
    options_.record->Append(device, a.startedAt, Clock::now() - a.startedSteady, outcome);
  }

  // The child's events are merged; its warnings are shown with its port.
  // Its people's lines (stderr) are mostly said again by its events: the
  // last few are kept for its failure's detail.
  void Take(const std::string& port, const std::string& line, bool fromStderr) {
    if (fromStderr) {
      model_.TakeStderr(port, line);
      return;
    }
    const json event = json::parse(line, nullptr, /*allow_exceptions=*/false);
    std::string warning;
    if (event.is_discarded() || !model_.TakeEvent(port, event, warning)) {
      // Not an event: something the child said that nothing else will.
      model_.TakeStderr(port, line);
      return;
    }
    if (!warning.empty()) sinks_.Warn(port, warning);
    sinks_.ChildEvent(port, event);
  }

  const ManyOptions& options_;
  FleetModel& model_;
  FleetSinks& sinks_;
  const std::string self_;
  InterruptCatcher interrupts_;
  std::map<std::string, Attempt> attempts_;
  std::deque<std::string> queue_;
  std::vector<std::string> running_;
  std::vector<std::string> givenUp_;  // not started, until Pump tells them
  bool interrupted_ = false;
  bool waitingForSlot_ = false;
  bool waitingSaid_ = false;
};

// The sinks of a run: JSON on stdout with --json (people's text then on
// stderr); on a terminal the bench's lines redrawn in place, else a log.
void MakeSinks(const ManyOptions& options, bool watch, Streams& streams, FleetSinks& sinks) {
  std::FILE* human = options.json ? stderr : stdout;
  const std::chrono::duration<double> settle(options.settle);
  if (options.json) sinks.Add(std::make_unique<JsonSink>(streams.To(stdout)));
  if (!options.json && !options.quiet && CanRedraw(human)) {
    sinks.Add(std::make_unique<ScreenSink>(
        streams.To(human), streams.To(stderr), [human] { return TerminalColumns(human); }, watch,
        settle));
  } else {
    sinks.Add(std::make_unique<LogSink>(streams.To(human), streams.To(stderr),
                                        /*log=*/!options.json, options.quiet, watch, settle));
  }
}

// A missing bus is said as a single upgrade says it: exit 3, "no bus".
std::optional<int> NoBus(const char* mode, FleetSinks& sinks, const json& extra) {
  std::string error;
  bool noBus = false;
  if (ListInterfaces(error, &noBus) || !noBus) return std::nullopt;
  const std::string message = Say(
      {"{1}: IAP_VHID_DIR names no usable directory: {2}", "{1}：IAP_VHID_DIR 不是可用的目录：{2}"},
      {mode, PrintableText(EnvironmentValue("IAP_VHID_DIR").value_or(""))});
  SayError(message);
  json result{{ev::kEvent, ev::kResult},
              {ev::kDevices, json::array()},
              {ev::kReason, reason::kNoBus},
              {ev::kMessageText, message},
              {ev::kExitStatus, kExitNoDevice}};
  result.update(extra);
  sinks.Own(result);
  return kExitNoDevice;
}

std::optional<PackageIds> IdsOrSay(const ResourceProvider& resources, const char* mode) {
  // Each child is confined to its device by its own --port; the coordinator
  // itself looks at every port, whatever IAP_PORT the library started with.
  ConfineToPort("");
  std::optional<PackageIds> ids = ReadPackageIds(resources);
  if (!ids) {
    SayError(Say({"{1}: the package cannot be loaded; nothing was sent.",
                  "{1}：无法加载固件包；未发送任何数据。"},
                 {mode}));
  }
  return ids;
}

std::string PrintTable(const FleetModel& model, int columns) {
  const std::string port = Say({"PORT", "端口"});
  const std::string result = Say({"RESULT", "结果"});
  const auto pad = [](const std::string& text, int width) {
    const int fill = width - TextColumns(text);
    return fill > 0 ? text + std::string(static_cast<std::size_t>(fill), ' ') : text;
  };
  int portColumns = std::max(14, TextColumns(port));
  int resultColumns = std::max(14, TextColumns(result));
  for (const FleetPort* p : model.InOrder()) {
    portColumns = std::max(portColumns, TextColumns(PrintableText(p->port)));
    resultColumns = std::max(resultColumns, TextColumns(StatusWords(p->job)));
  }
  std::string text = pad(port, portColumns) + " " + pad(result, resultColumns) + " " +
                     Say({"DETAIL", "详情"}) + "\n";
  for (const FleetPort* p : model.InOrder()) {
    std::string row =
        pad(PrintableText(p->port), portColumns) + " " + pad(StatusWords(p->job), resultColumns);
    const std::string detail = p->job.Detail();
    if (!detail.empty()) row += " " + detail;
    // A row without a detail ends with its result, not with blanks.
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (columns > 0 && TextColumns(row) > columns - 1) {
      // On a terminal too narrow for the row: the detail on lines of its
      // own, broken between words, so no word is cut by the terminal.
      row = pad(PrintableText(p->port), portColumns) + " " + StatusWords(p->job);
      text += row + "\n";
      text += WrapWords(detail, columns - 1, "  ");
      continue;
    }
    text += row + "\n";
  }
  return text;
}

}  // namespace

int RunUpgradeAll(const ManyOptions& options, const ResourceProvider& resources) {
  Streams streams;
  FleetSinks sinks;
  MakeSinks(options, /*watch=*/false, streams, sinks);
  const std::optional<PackageIds> ids = IdsOrSay(resources, "--all");
  if (!ids) return kExitInputRefused;
  if (const auto status = NoBus("--all", sinks, json::object())) return *status;
  const std::vector<PresentDevice> devices = FindPackageDevices(*ids);
  if (devices.empty()) {
    // Said where people's words go, beside the JSON stream.
    SayError(Say({"no device of this package is plugged in", "未插入该固件包对应的设备"}));
    sinks.Own({{ev::kEvent, ev::kResult},
               {ev::kDevices, json::array()},
               {ev::kReason, reason::kNoDevice},
               {ev::kExitStatus, kExitNoDevice}});
    return kExitNoDevice;
  }

  FleetModel model(/*watch=*/false);
  Bench bench(options, model, sinks);
  sinks.Note(
      Say({"Upgrading {1} device(s):", "正在升级 {1} 台设备："}, {std::to_string(devices.size())}),
      true);
  int unknown = 0;
  for (const PresentDevice& d : devices) {
    if (d.port.empty()) {
      // Without a port it cannot be told from the others by its own process.
      ++unknown;
      bench.AddNotAttempted(
          unknown == 1 ? "(unknown)" : "(unknown " + std::to_string(unknown) + ")",
          Say({"its port cannot be told: upgrade it alone", "无法确定其端口：请单独升级它"}));
      continue;
    }
    bench.Add(d.port, d);
  }
  std::vector<std::string> ended;
  auto lastShow = Clock::time_point{};
  while (true) {
    bench.Pump(kRedrawPeriod, nullptr, ended);
    for (const std::string& port : ended) bench.Tell(port);
    if (!ended.empty() || Clock::now() - lastShow >= kRedrawPeriod) {
      sinks.Show(model);
      lastShow = Clock::now();
    }
    ended.clear();
    if (bench.Idle()) break;
  }
  sinks.Show(model);

  bool allOk = true;
  bool recordLost = false;  // every device upgraded, but a record line is missing
  json results = json::array();
  for (const FleetPort* p : model.InOrder()) {
    recordLost |= p->job.exitStatus == kExitRecordLost;
    allOk &= p->job.exitStatus &&
             (*p->job.exitStatus == kExitOk || *p->job.exitStatus == kExitRecordLost);
    results.push_back(DeviceResult(p->job));
  }
  const FleetTally tally = model.Tally();
  const json counts{{ev::kUpgraded, tally.upgraded},
                    {ev::kFailed, tally.failed},
                    {ev::kLeftIncomplete, tally.incomplete}};
  // From here an interrupt ends the process at once, its result told as
  // interrupted; one that came before is taken into the result.
  json interrupted{
      {ev::kEvent, ev::kResult}, {ev::kDevices, results}, {ev::kExitStatus, kExitInterrupted}};
  interrupted.update(counts);
  EndProcessOnInterrupt(
      options.json ? interrupted.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" : "",
      "kez-iaptool: interrupted\n");
  const bool stopped = bench.Interrupted() || bench.InterruptWaiting();
  const int status = stopped      ? kExitInterrupted
                     : !allOk     ? kExitFailed
                     : recordLost ? kExitRecordLost
                                  : kExitOk;
  // The lines drawn in place give way to the table, which says it all.
  sinks.Close();
  std::FILE* human = options.json ? stderr : stdout;
  const int columns = CanRedraw(human) ? TerminalColumns(human) : 0;
  streams.Write(human, PrintTable(model, columns) + TallyWords(tally) + "\n");
  json result{{ev::kEvent, ev::kResult}, {ev::kDevices, results}, {ev::kExitStatus, status}};
  result.update(counts);
  sinks.Own(result);
  return status;
}

int RunUpgradeWatch(const ManyOptions& options, const ResourceProvider& resources) {
  Streams streams;
  FleetSinks sinks;
  MakeSinks(options, /*watch=*/true, streams, sinks);
  const std::optional<PackageIds> ids = IdsOrSay(resources, "--watch");
  if (!ids) return kExitInputRefused;
  const json noCounts{{ev::kUpgraded, 0}, {ev::kFailed, 0}};
  if (const auto status = NoBus("--watch", sinks, noCounts)) return *status;

  // Listening starts before the first look, so nothing plugged in between
  // goes unseen.
  std::unique_ptr<iap::DeviceNoticeSource> notices = iap::CreateDeviceNoticeSource();
  if (!notices) {
    const std::string message = Say({"--watch: device notices cannot be had on this system.",
                                     "--watch：此系统无法获得设备通知。"});
    SayError(message);
    json result{{ev::kEvent, ev::kResult},
                {ev::kDevices, json::array()},
                {ev::kMessageText, message},
                {ev::kExitStatus, kExitFailed}};
    result.update(noCounts);
    sinks.Own(result);
    return kExitFailed;
  }

  const auto settle =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.settle));
  FleetModel model(/*watch=*/true, settle);
  Bench bench(options, model, sinks);
  std::set<std::string> unnamed;
  std::vector<std::string> ended;

  auto scan = [&] {
    std::set<std::string> present;
    std::map<std::string, PresentDevice> found;
    for (const PresentDevice& d : FindPackageDevices(*ids, bench.Busy())) {
      if (d.port.empty()) {
        if (unnamed.insert(d.path).second) {
          sinks.Note(Say({"A device whose port cannot be told is left alone: {1}",
                          "无法确定端口的设备不予处理：{1}"},
                         {PrintableText(d.path)}),
                     false);
        }
        continue;
      }
      present.insert(d.port);
      found[d.port] = d;
    }
    // Their upgrade's own process holds them: present, whatever the bus says.
    for (const std::string& busy : bench.Busy()) present.insert(busy);
    std::vector<std::string> replugged;
    for (const std::string& port : model.Seen(present, Clock::now(), &replugged)) {
      const auto continues =
          bench.Add(port, found.contains(port) ? std::optional(found[port]) : std::nullopt);
      if (continues) {
        sinks.Note(PrintableText(*continues) +
                       Say({": went away; continued at {1}", "：已断开；在 {1} 继续"},
                           {PrintableText(port)}),
                   true);
      }
    }
    // Started before they are shown: a free slot takes its device at once.
    bench.StartQueued(ended);
    sinks.Show(model);
  };
  // Tells a finished attempt, and its tally as an event.
  auto tell = [&](const std::string& port) {
    bench.Tell(port);
    const FleetPort* p = model.Find(port);
    if (p == nullptr) return;
    const auto [name, command] = p->job.Incomplete();
    const std::string reason = p->job.Reason();
    const auto& outcome = model.Outcomes();
    const auto it = outcome.find(port);
    const json continues = it != outcome.end() && it->second.device.contains(ev::kContinues)
                               ? it->second.device[ev::kContinues]
                               : json(nullptr);
    const FleetTally tally = model.Tally();
    sinks.Own({{ev::kEvent, ev::kTally},
               {ev::kPort, port},
               {ev::kStatus, p->job.Status()},
               {ev::kReason, reason.empty() ? json(nullptr) : json(reason)},
               {ev::kIncomplete, command.empty() ? json(nullptr) : json(name)},
               {ev::kRecovery, command.empty() ? json(nullptr) : json(command)},
               {ev::kContinues, continues},
               {ev::kUpgraded, tally.upgraded},
               {ev::kFailed, tally.failed},
               {ev::kLeftIncomplete, tally.incomplete}});
  };

  sinks.Note(Say({"Waiting for devices of this package (Ctrl-C ends).",
                  "正在等待该固件包对应的设备（按 Ctrl-C 结束）。"}),
             true);
  scan();
  while (!bench.Interrupted()) {
    // Wake for the first port whose settle time runs out.
    auto wait = Clock::duration(kRedrawPeriod);
    if (const auto next = model.NextSettle()) wait = std::min(wait, *next - Clock::now());
    const bool noticed = bench.Pump(std::max(wait, Clock::duration::zero()), notices.get(), ended);
    bool rescan = noticed || !ended.empty();
    if (noticed) notices->ReadNotices();
    for (const std::string& port : ended) tell(port);
    ended.clear();
    if (const auto next = model.NextSettle(); next && Clock::now() >= *next) rescan = true;
    if (rescan && !bench.Interrupted()) {
      scan();
    } else {
      sinks.Show(model);
    }
  }

  // Interrupted: the running upgrades finish or stop as a single one does.
  while (!bench.Idle()) {
    bench.Pump(kRedrawPeriod, nullptr, ended);
    for (const std::string& port : ended) tell(port);
    ended.clear();
    sinks.Show(model);
  }
  for (const std::string& port : ended) tell(port);
  sinks.Show(model);
  sinks.Close();
  const FleetTally tally = model.Tally();
  // Each port's latest outcome, and the devices an interrupt kept from
  // starting.
  json results = json::array();
  for (const auto& [port, outcome] : model.Outcomes()) results.push_back(outcome.device);
  for (const FleetPort* p : model.InOrder()) {
    if (p->state == PortState::NotAttempted) results.push_back(DeviceResult(p->job));
  }
  const json result{{ev::kEvent, ev::kResult},
                    {ev::kDevices, results},
                    {ev::kUpgraded, tally.upgraded},
                    {ev::kFailed, tally.failed},
                    {ev::kLeftIncomplete, tally.incomplete},
                    {ev::kExitStatus, kExitInterrupted}};
  // Another interrupt now tells the same result and ends the process.
  EndProcessOnInterrupt(
      options.json ? result.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" : "", "");
  std::FILE* human = options.json ? stderr : stdout;
  streams.Write(human, Say({"Tally: {1}", "合计：{1}"}, {TallyWords(tally)}) + "\n");
  sinks.Own(result);
  return kExitInterrupted;
}

}  // namespace kez::cli
