#include "upgrade_reporter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "McuProgramIAPExt.h"
#include "cli_words.h"
#include "console.h"
#include "exit_codes.h"
#include "fleet_events.h"
#include "file_io.h"
#include "reasons.h"
#include "text_safety.h"
#include "tool_environment.h"
#include "progress.h"
#include "user_texts.h"

namespace kez::cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ev = events;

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
    case UpgradeStep::Identifying: return "identifying";
  }
  return "?";
}

// The steps that are phases of the --json contract.
bool IsPhase(UpgradeStep step) {
  return step != UpgradeStep::Loading && step != UpgradeStep::Configuring &&
         step != UpgradeStep::Identifying;
}

std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(d).count());
  return text;
}

// A step or a device command as people read it.
std::string StepWords(UpgradeStep step) {
  switch (step) {
    case UpgradeStep::Loading: return Say({"loading", "加载"});
    case UpgradeStep::Searching: return Say({"searching", "查找设备"});
    case UpgradeStep::Identifying: return Say({"identifying", "识别设备"});
    case UpgradeStep::Configuring: return Say({"configuring", "配置"});
    case UpgradeStep::Erasing: return Say({"erasing", "擦除"});
    case UpgradeStep::Writing: return Say({"writing", "写入"});
    case UpgradeStep::Verifying: return Say({"verifying", "校验"});
    case UpgradeStep::Finishing: return Say({"finishing", "结束"});
  }
  return StepName(step);
}

std::string CommandWords(const std::string& command) {
  static const std::pair<const char*, Words> kCommands[] = {
      {"identification", {"identification", "识别"}},
      {"device information", {"device information", "设备信息"}},
      {"USB descriptor", {"USB descriptor", "USB描述符"}},
      {"identifiers", {"identifiers", "VID/PID"}},
      {"erase", {"erase", "擦除"}},
      {"program", {"program", "编程"}},
      {"verify", {"verify", "校验"}},
      {"end", {"end", "结束"}},
  };
  for (const auto& [name, words] : kCommands) {
    if (command == name) return Say(words);
  }
  return command;
}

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

// What people read about a failed target, in the command line's own words.
std::string Explain(const TargetOutcome& o) {
  switch (o.failure) {
    case FailureKind::None: return "";
    case FailureKind::NoDevice:
      return Say({"no device of the package is plugged in", "未找到该固件包对应的设备"});
    case FailureKind::NotAnswering:
      return Say({"the device is plugged in but did not answer the {1} request",
                  "设备已连接，但没有回应{1}请求"},
                 {CommandWords(o.command)});
    case FailureKind::InUse:
      if (o.holderPid > 0) {
        return Say({"in use by another program (process {1})", "设备正被其他程序占用（进程 {1}）"},
                   {std::to_string(o.holderPid)});
      }
      return Say({"in use by another program", "设备正被其他程序占用"});
    case FailureKind::NoPermission:
      return Say({"the device is plugged in but this user may not open it",
                  "设备已连接，但当前用户无权打开它"});
    case FailureKind::NoBus:
      return Say(
          {"IAP_VHID_DIR names no usable directory: {1}", "IAP_VHID_DIR 不是可用的目录：{1}"},
          {PrintableText(EnvironmentValue("IAP_VHID_DIR").value_or(""))});
    case FailureKind::InputRefused:
      return Say(
          {"the image was refused, nothing was sent: {1}", "固件被拒绝，未发送任何数据：{1}"},
          {PrintableText(o.inputReason.empty() ? o.message : o.inputReason)});
    case FailureKind::DeviceRefused:
      if (o.step == UpgradeStep::Identifying) {
        return Say({"the device answered, but not as a device of this package",
                    "设备有回应，但不是该固件包对应的设备"});
      }
      return Say({"the device refused the {1} command", "设备拒绝了{1}命令"},
                 {CommandWords(o.command)});
    case FailureKind::TransferTimedOut:
      return Say({"the device did not answer the {1} command in time", "设备未及时回应{1}命令"},
                 {CommandWords(o.command)});
    case FailureKind::DeviceGone:
      return Say({"the device went away during the {1} command", "设备在执行{1}命令时断开了"},
                 {CommandWords(o.command)});
    case FailureKind::Interrupted: return Say({"interrupted", "已中断"});
    case FailureKind::TooManyFiles:
      return Say(
          {"the device is plugged in but could not be opened: too many open files (raise "
           "the limit, e.g. with ulimit -n)",
           "设备已连接，但无法打开：打开的文件过多（请提高上限，例如用 ulimit -n）"});
    case FailureKind::OtherProgram:
      return Say({"during the {1} command a reply to another question came: another program "
                  "is talking to the device",
                  "执行{1}命令时收到了对其他请求的回复：另有程序正在与设备通信"},
                 {CommandWords(o.command)});
  }
  return "";
}

// What a target holds after the run, as the result's "firmware" says it.
const char* FirmwareWord(bool upgraded, const TargetOutcome& o) {
  if (upgraded || o.change == DeviceChange::Written) return "new";
  if (o.FirmwareIncomplete()) return "incomplete";
  return "unchanged";
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : Say({", ", "、"})) + name;
  return text;
}

// One sentence on what each device holds after a run that failed.
std::string FirmwareSentence(const std::vector<std::string>& fresh,
                             const std::vector<std::string>& unchanged,
                             const std::vector<std::string>& incomplete,
                             const std::vector<std::string>& unknown) {
  std::string list;
  const auto add = [&list](const std::vector<std::string>& names, const Words& words) {
    if (names.empty()) return;
    if (!list.empty()) list += Say({"; ", "；"});
    list += Say(words, {JoinNames(names)});
  };
  add(fresh, {"new on {1}", "{1}为新固件"});
  add(unchanged, {"as before on {1}", "{1}保持原固件"});
  add(incomplete, {"incomplete on {1}", "{1}固件不完整"});
  add(unknown, {"unknown on {1}", "{1}固件状态未知"});
  return Say({"Firmware now: {1}.", "当前固件：{1}。"}, {list});
}

std::string SystemReason(int error) { return ErrnoText(error); }

// The reason word for a run that never began, from its exit status.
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
  // A plain progress line may be dropped while the reader is behind; a
  // redrawn block may not (the next redraw erases what it believes is shown).
  out_.Put(stream, text, liveProgress_ && !humanTty_);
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
  Emit(Dump({{ev::kEvent, ev::kWarning},
             {"what", what},
             {"reason", reason::kFile},
             {"message", message}}));
}

// The library stops its frame trace at the first write that fails; the run goes on.
void UpgradeReporter::CheckTrace() {
  if (traceWarned_) return;
  const int error = IapExt_TraceError();
  if (error == 0) return;
  traceWarned_ = true;
  Warn("trace", Say({"--trace {1}: nothing more is traced; the upgrade goes on: {2}",
                     "--trace {1}：此后不再记录跟踪；升级继续进行：{2}"},
                    {PrintableText(options_.traceFile), SystemReason(error)}));
}

void UpgradeReporter::Emit(const std::string& jsonLine) {
  if (!options_.json) return;
  if (!versioned_) {
    // The first event of the stream tells its version.
    versioned_ = true;
    Json event = Json::parse(jsonLine, nullptr, /*allow_exceptions=*/false);
    if (event.is_object()) {
      event["version"] = kJsonVersion;
      Write(stdout, Dump(event));
      return;
    }
  }
  Write(stdout, jsonLine);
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

// The system's texts are written for the window ("click ok", "[Err#n]"):
// on the command line they go to --json only, and people read the tool's own
// words from the target's outcome. A failure text is kept as that target's
// message.
// The window's status line says what the summary says, and its warning is
// given in the tool's own words before the first erase: the status texts of
// loads and of the run's end are not shown.
void UpgradeReporter::Message(const UserMessage& message) {
  const auto lock = Hold();
  if (pendingMessage_.empty() && message.caption == msg::kCaptionError)
    pendingMessage_ = message.text;
  Emit(Dump({{ev::kEvent, ev::kMessage},
             {"caption", message.caption},
             {"text", message.text},
             {"language", state_.UiLanguage.load() != 0 ? "zh" : "en"}}));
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
  Json start = {{ev::kEvent, ev::kStart},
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
                  {"new_ids", {{"vid", s.NewVid}, {"pid", s.NewPid}}}}}};
  if (options_.firmware.is_object()) {
    for (const auto& [key, value] : options_.firmware.items()) start[key] = value;
  }
  Emit(Dump(start));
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
  const auto lock = Hold();
  if (stopRequested_) {
    const Row* row = Find(target);
    Verbose(std::string("stopping before ") + (row ? row->name : "the next target"));
  }
  return stopRequested_;
}

void UpgradeReporter::TargetBegins(TargetType target) {
  const auto lock = Hold();
  Row* row = Find(target);
  if (row == nullptr) return;
  EndLine();
  current_ = target;
  running_ = true;
  row->status = Status::Running;
  row->stepStart = Clock::now();
  Emit(Dump({{ev::kEvent, ev::kTarget},
             {"target", row->name},
             {"state", "begin"},
             {"index", row->index},
             {"count", count_}}));
  Verbose(Label(*row) + ": begins");
}

void UpgradeReporter::StepBegins(TargetType target, UpgradeStep step) {
  const auto lock = Hold();
  Row* row = Find(target);
  if (row == nullptr) return;
  const auto now = Clock::now();
  if (step == UpgradeStep::Loading) {
    Verbose(Label(*row) + ": loading its image");
  } else {
    Verbose(Label(*row) + ": " + StepName(row->step) + " took " + Seconds(now - row->stepStart) +
            "; " + StepName(step));
  }
  row->step = step;
  row->stepStart = now;
  row->phasePercent = 0;
  row->lastJsonPercent = -1;
  if (step == UpgradeStep::Erasing) {
    // From the erase on, the device holds no complete firmware until End.
    inSpan_ = true;
    NoteWhereTheDeviceIs(*row);
    if (!warned_ && !options_.quiet) {
      warned_ = true;
      Print(stderr, Say({"Do not unplug the device until the upgrade has finished.",
                         "升级完成前请勿拔出设备。"}) +
                        "\n");
    }
  }
  if (IsPhase(step)) {
    Emit(Dump({{ev::kEvent, ev::kPhase}, {"target", row->name}, {"phase", StepName(step)}}));
  }
  Refresh(true);
}

void UpgradeReporter::NoteWhereTheDeviceIs(Row& row) {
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

void UpgradeReporter::TargetEnds(const TargetOutcome& outcome) {
  const auto lock = Hold();
  Row* row = Find(outcome.target);
  if (row == nullptr) return;
  const bool upgraded = outcome.upgraded;
  row->outcome = outcome;
  row->step = outcome.step;
  row->message = outcome.message.empty() ? pendingMessage_ : outcome.message;
  if (row->outcome.failure == FailureKind::InputRefused && row->outcome.inputReason.empty()) {
    row->outcome.inputReason = row->message;
  }
  pendingMessage_.clear();
  if (upgraded) {
    row->status = Status::Upgraded;
    row->overall = 100;
    row->phasePercent = 100;
  } else {
    row->status = Status::Failed;
    row->reason = ReasonOf(row->outcome);
  }
  Verbose(Label(*row) + ": " + StepName(row->step) + " took " +
          Seconds(Clock::now() - row->stepStart) + "; " + (upgraded ? "upgraded" : "failed"));
  Refresh(true);
  EndLine();
  inSpan_ = false;
  running_ = false;
  Json end = {{ev::kEvent, ev::kTarget},
              {"target", row->name},
              {"state", "end"},
              {"status", upgraded ? "upgraded" : "failed"}};
  if (!upgraded) {
    end["step"] = StepName(row->step);
    end["reason"] = row->reason;
    end["message"] = row->message;
    Write(stderr, Say({"{1}: {2}", "{1}：{2}"}, {row->name, Explain(row->outcome)}) + "\n");
  }
  Emit(Dump(end));
}

// A target cut off by a signal outside its erase-to-end span still ends.
void UpgradeReporter::EndInterrupted(Row& row) {
  row.status = Status::Failed;
  row.outcome.target = row.type;
  row.outcome.step = row.step;
  row.outcome.failure = FailureKind::Interrupted;
  row.reason = reason::kInterrupted;
  if (row.message.empty()) row.message = pendingMessage_;
  running_ = false;
  Emit(Dump({{ev::kEvent, ev::kTarget},
             {"target", row.name},
             {"state", "end"},
             {"status", "failed"},
             {"step", StepName(row.step)},
             {"reason", row.reason},
             {"message", row.message}}));
}

// The command that recovers a target left without complete firmware: the
// same upgrade, at the port it was on when other devices are about.
std::string UpgradeReporter::Recovery(const Row& row) const {
  std::string command = options_.recovery;
  if ((row.othersPresent || options_.portChosen) && !row.port.empty())
    command += " --port " + CommandWord(row.port);
  return command;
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
    if (options_.json && versioned_) {
      // Dropped rather than waited for when the reader is behind.
      out_.Put(stdout,
               Dump({{ev::kEvent, ev::kProgress},
                     {"target", row->name},
                     {"phase", StepName(row->step)},
                     {"percent", row->phasePercent},
                     {ev::kOverall, row->overall}}),
               true);
    }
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
  liveProgress_ = !stepChanged;
  block_.Update(line);
  liveProgress_ = false;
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
    if (quit_ || ending_) continue;
    if (running_) Refresh(false);
    CheckTrace();
  }
}

void UpgradeReporter::OnInterrupt() {
  auto lock = Hold();
  interrupted_ = true;
  const Row* row = Current();
  if (!inSpan_ || row == nullptr) {
    // Nothing is erased now: stopping here leaves every device whole. After
    // the summary the result is told once more, as interrupted, so that the
    // last result event says what the exit status says. The engine is held
    // from here (Hold) while the words go out.
    ending_ = true;
    EndLine();
    Write(stderr, "kez-iaptool: interrupted\n");
    if (Row* cut = Current(); cut != nullptr && !finished_) EndInterrupted(*cut);
    if (finished_) {
      Emit(interruptedResult_);  // after the result, which is ahead in the queue
    } else {
      Summarize(kExitInterrupted);
    }
    ExitInterrupted(lock);
  }
  if (!stopRequested_) {
    stopRequested_ = true;
    Print(stderr, std::string("kez-iaptool: interrupted while ") + row->name +
                      " is being written; it will be finished, then the upgrade stops. "
                      "Interrupt again to abort at once (that leaves " +
                      row->name + " without complete firmware).\n");
  } else if (!abortRequested_) {
    abortRequested_ = true;
    IapExt_RequestAbort();
    Print(stderr,
          std::string("kez-iaptool: aborting ") + row->name + " after the exchange in flight.\n");
  }
}

bool UpgradeReporter::DeviceChanged() const {
  return std::any_of(rows_.begin(), rows_.end(), [](const Row& row) {
    return row.status != Status::NotAttempted && row.outcome.change != DeviceChange::Untouched;
  });
}

int UpgradeReporter::ExitStatus(int runResult) const {
  if (interrupted_) return kExitInterrupted;
  if (runResult != 0) return kExitOk;
  if (!runBegan_) return kExitInputRefused;
  const Row* failed = nullptr;
  for (const Row& row : rows_) {
    if (row.status == Status::Failed) failed = &row;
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

int UpgradeReporter::Summarize(int exitStatus) {
  if (finished_) return exitStatus;
  finished_ = true;
  Json targets = Json::array();
  std::map<std::string, std::vector<std::string>> held;  // firmware word: targets
  std::vector<const Row*> incomplete;
  const Row* firstFailed = nullptr;
  bool attempted = false;
  bool otherProgram = false;
  for (const Row& row : rows_) {
    attempted |= row.enabled && row.status != Status::NotAttempted;
    otherProgram |=
        row.status == Status::Failed && row.outcome.failure == FailureKind::OtherProgram;
  }
  // The device keeps one target selection for every program that talks to
  // it: once another program was caught answering and this run had erased or
  // written, what went where cannot be told, for any target.
  const bool unknownFirmware = otherProgram && DeviceChanged();
  // A run that attempted nothing has nothing to sum up: its error said it.
  if (attempted) Write(Human(), Say({"Summary:", "总结："}) + "\n");
  for (Row& row : rows_) {
    if (!row.enabled) continue;
    Json entry = {{"target", row.name}};
    const char* firmware =
        unknownFirmware ? "unknown" : FirmwareWord(row.status == Status::Upgraded, row.outcome);
    entry["firmware"] = firmware;
    held[std::string(firmware)].push_back(row.name);
    std::string line = std::string("  ") + row.name + ": ";
    switch (row.status) {
      case Status::Upgraded:
        if (unknownFirmware) {
          // Verified when it ended, but a later frame of this run may have
          // reached it through the selection another program changed.
          entry["status"] = "unconfirmed";
          line +=
              Say({"written and verified, but not confirmed: another program changed the "
                   "device's target afterwards",
                   "已写入并校验，但无法确认：之后另有程序改变了设备的目标"});
          break;
        }
        entry["status"] = "upgraded";
        line += Say({"upgraded", "已升级"});
        break;
      case Status::Running:
        // Still running here: cut off by an interrupt.
        row.reason = reason::kInterrupted;
        row.outcome.failure = FailureKind::Interrupted;
        [[fallthrough]];
      case Status::Failed: {
        if (firstFailed == nullptr) firstFailed = &row;
        entry["status"] = "failed";
        entry["step"] = StepName(row.step);
        entry["reason"] = row.reason;
        entry["message"] = row.message;
        line += Say({"failed while {1}", "在{1}时失败"}, {StepWords(row.step)});
        if (const std::string why = Explain(row.outcome); !why.empty()) line += ": " + why;
        if (!row.reason.empty()) line += " (" + row.reason + ")";
        if (row.outcome.FirmwareIncomplete()) {
          incomplete.push_back(&row);
          entry["recovery"] = Recovery(row);
        } else if (unknownFirmware) {
          entry["recovery"] = Recovery(row);
        }
        break;
      }
      case Status::NotAttempted:
        entry["status"] = "not attempted";
        line += Say({"not attempted", "未尝试"});
        break;
    }
    targets.push_back(entry);
    if (attempted) Write(Human(), line + "\n");
  }
  for (const Row* row : incomplete) {
    // The English sentence is what scripts look for: keep its wording.
    if (row->outcome.failure == FailureKind::DeviceGone) {
      Write(Human(),
            Say({"{1} was left without complete firmware: plug it back in and run {2}, and "
                 "it will be recovered.",
                 "{1}的固件不完整：请重新插入设备并运行 {2}，即可恢复。"},
                {row->name, Recovery(*row)}) +
                "\n");
    } else if (options_.portChosen || Recovery(*row) != "kez-iaptool upgrade") {
      // A plain upgrade would flash the embedded firmware, or refuse to
      // choose among the devices: name the command that restores this one.
      Write(Human(), Say({"{1} was left without complete firmware: run {2} again now, without "
                          "unplugging it, and it will be recovered.",
                          "{1}的固件不完整：请不要拔出设备，立即重新运行 {2} 即可恢复。"},
                         {row->name, Recovery(*row)}) +
                         "\n");
    } else {
      Write(Human(), Say({"{1} was left without complete firmware: run the upgrade again without "
                          "unplugging it, and it will be recovered.",
                          "{1}的固件不完整：请不要拔出设备，重新运行升级（{2}）即可恢复。"},
                         {row->name, Recovery(*row)}) +
                         "\n");
    }
  }
  if (attempted && exitStatus != kExitOk &&
      held.count("new") + held.count("incomplete") + held.count("unknown") > 0) {
    Write(Human(),
          FirmwareSentence(held["new"], held["unchanged"], held["incomplete"], held["unknown"]) +
              "\n");
  }
  if (unknownFirmware) {
    Write(Human(), Say({"Another program was talking to the device while this run wrote to it, "
                        "so any of its targets may hold the wrong image: close that program and "
                        "run {1} again without unplugging the device.",
                        "本次写入设备时另有程序正在与设备通信，设备的任一目标都可能写入了错误的"
                        "固件：请关闭该程序，不要拔出设备，再次运行 {1}。"},
                       {Recovery(*firstFailed)}) +
                       "\n");
  }
  if (attempted && exitStatus == kExitOk) {
    Write(Human(), Say({"The upgrade is complete; the device may be unplugged.",
                        "升级完成，可以拔出设备。"}) +
                       "\n");
  }
  std::string runReason = firstFailed != nullptr ? firstFailed->reason : earlyReason_;
  if (runReason.empty()) runReason = EarlyReason(exitStatus);
  if (exitStatus == kExitInterrupted) runReason = reason::kInterrupted;
  Json result = {
      {ev::kEvent, ev::kResult},
      {"targets", targets},
      {"incomplete", incomplete.empty() ? Json(nullptr) : Json(incomplete.front()->name)},
      {"reason", runReason.empty() ? Json(nullptr) : Json(runReason)},
      {"message", firstFailed != nullptr && !firstFailed->message.empty()
                      ? Json(firstFailed->message)
                      : (pendingMessage_.empty() ? Json(nullptr) : Json(pendingMessage_))},
      {"exit_status", exitStatus}};
  if (const auto lost = options_.onResult ? options_.onResult(result) : std::nullopt) {
    result["record"] = lost->empty() ? "written" : "lost";
    if (!lost->empty()) {
      Warn("record", *lost);
      // The devices are fine, but the bench's account of them is not: a
      // script that counts on the record must not read this as a clean run.
      if (exitStatus == kExitOk) {
        exitStatus = kExitRecordLost;
        result["reason"] = reason::kFile;
        result["exit_status"] = exitStatus;
      }
    }
  }
  CheckTrace();
  Emit(Dump(result));
  result["exit_status"] = kExitInterrupted;
  result["reason"] = reason::kInterrupted;
  interruptedResult_ = Dump(result);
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
                    {PrintableText(pendingMessage_)}) +
                    "\n");
}

int UpgradeReporter::Finish(int runResult) {
  int status = kExitOk;
  {
    const auto lock = Hold();
    EndLine();
    CheckTrace();
    status = ExitStatus(runResult);
    if (!runBegan_ && status == kExitInputRefused) RefusedPackage();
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
      Write(stderr, "kez-iaptool upgrade: " + reason + "\n");
    } else if (exitStatus == kExitInputRefused && !pendingMessage_.empty()) {
      RefusedPackage();
    }
    earlyReason_ = reasonWord.empty() ? EarlyReason(exitStatus) : reasonWord;
    if (packageLoaded) TakeTargets();
    Summarize(exitStatus);
  }
  ResultOut();
}

}  // namespace kez::cli
