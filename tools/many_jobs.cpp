/*
 * Follows upgrade runs through their JSON events, stderr lines and exit status, and sums them up
 * over many ports. TakeEvent and TakeStderr fill a JobReport as the run goes on; Status, Reason,
 * Detail and Outcome work out their answers from those fields on each call, so they also serve
 * while it is still running. WatchSummary then counts finished reports, and links two attempts
 * when a device went away at one port and an arrival at another continues it. Its Arrived and
 * Finished must be called in the order things happen, since each changes what the next call means.
 */
#include "many_jobs.h"

#include <algorithm>

#include "cli_words.h"
#include "exit_codes.h"
#include "fleet_events.h"
#include "reasons.h"
#include "text_safety.h"

namespace kez::cli {

using nlohmann::json;

namespace {

// Enough of a child's stderr to say why it failed, bounded whatever it writes.
constexpr std::size_t kStderrLines = 4;
// Counted in bytes of the raw line, before PrintableText.
constexpr std::size_t kStderrLineBytes = 300;

// A missing key and a value that is not a string both give "", so odd events do not throw here.
std::string Text(const json& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A reason word of the contract as people read it.
std::string ReasonWordsOf(const std::string& word) {
  // Both languages are kept in the table and Say chooses at each call. A word without an entry is
  // returned unchanged, so an unknown reason still reaches the reader.
  static const std::pair<const char*, Words> kWords[] = {
      {reason::kTimeout, {"timed out", "超时"}},
      {reason::kRefused, {"refused by the device", "被设备拒绝"}},
      {reason::kBusy, {"the device stayed busy", "设备一直忙"}},
      {reason::kGone, {"the device went away", "设备断开了"}},
      {reason::kNoDevice, {"no device", "没有设备"}},
      {reason::kInUse, {"in use by another program", "正被其他程序占用"}},
      {reason::kInput, {"the input was refused", "输入被拒绝"}},
      {reason::kInterrupted, {"interrupted", "已中断"}},
      {reason::kDeviceAnswer, {"not a device of this package", "不是该固件包对应的设备"}},
      {reason::kNotAnswering, {"the device did not answer", "设备没有回应"}},
      {reason::kNoPermission, {"no permission to open the device", "无权打开设备"}},
      {reason::kNoBus, {"no bus", "没有总线"}},
      {reason::kTooManyFiles, {"too many open files", "打开的文件过多"}},
      {reason::kOtherProgram, {"another program talked to the device", "另有程序与设备通信"}},
  };
  for (const auto& [name, words] : kWords) {
    if (word == name) return Say(words);
  }
  return word;
}

// The keys are the exact strings JobReport::Status returns. A status added there needs a row here,
// or it is shown as its English key.
std::string StatusWords(const JobReport& job) {
  const std::string status = job.Status();
  static const std::pair<const char*, Words> kStatuses[] = {
      {"not attempted", {"not attempted", "未尝试"}},
      {"running", {"running", "进行中"}},
      {"upgraded", {"upgraded", "已升级"}},
      {"interrupted", {"interrupted", "已中断"}},
      {"in use", {"in use", "被占用"}},
      {"no device", {"no device", "没有设备"}},
      {"input refused", {"input refused", "输入被拒绝"}},
      {"failed", {"failed", "失败"}},
  };
  for (const auto& [name, words] : kStatuses) {
    if (status == name) return Say(words);
  }
  return status;
}

std::string StepWordsOf(const std::string& step) {
  static const std::pair<const char*, Words> kSteps[] = {
      {"loading", {"loading", "加载"}},
      {"searching", {"searching", "查找设备"}},
      {"identifying", {"identifying", "识别设备"}},
      {"configuring", {"configuring", "配置"}},
      {"erasing", {"erasing", "擦除"}},
      {"writing", {"writing", "写入"}},
      {"verifying", {"verifying", "校验"}},
      {"finishing", {"finishing", "结束"}},
  };
  for (const auto& [name, words] : kSteps) {
    if (step == name) return Say(words);
  }
  return step;
}

// No exit status after the start means the run has not ended. A lost record still counts as
// upgraded, as it does in Outcome.
std::string JobReport::Status() const {
  if (!started) return "not attempted";
  if (!exitStatus) return "running";
  switch (*exitStatus) {
    case kExitOk:
    case kExitRecordLost: return "upgraded";
    case kExitInterrupted: return "interrupted";
    case kExitInUse: return "in use";
    case kExitNoDevice: return "no device";
    case kExitInputRefused: return "input refused";
    default: return "failed";
  }
}

// The first target whose status is "failed", as a copy, or JSON null when the result has none;
// callers test is_object before reading it.
json JobReport::FailedTarget() const {
  if (!result.is_object() || !result.contains("targets") || !result["targets"].is_array())
    return nullptr;
  for (const auto& t : result["targets"]) {
    if (t.is_object() && t.value("status", "") == "failed") return t;
  }
  return nullptr;
}

// Name and recovery command of the failed target. An empty command is the sign that nothing was
// left incomplete, and that is what Outcome and Detail test.
std::pair<std::string, std::string> JobReport::Incomplete() const {
  const json t = FailedTarget();
  if (!t.is_object() || !t.contains("recovery") || !t["recovery"].is_string()) return {};
  return {t.value("target", "?"), t["recovery"].get<std::string>()};
}

// The reason in the result event wins; the exit status is only a fallback, and a status without a
// case of its own gives kRefused.
std::string JobReport::Reason() const {
  if (result.is_object() && result.contains("reason") && result["reason"].is_string()) {
    return result["reason"].get<std::string>();
  }
  if (!started || !exitStatus) return "";
  switch (*exitStatus) {
    case kExitOk: return "";
    case kExitInterrupted: return reason::kInterrupted;
    case kExitInUse: return reason::kInUse;
    case kExitNoDevice: return reason::kNoDevice;
    case kExitInputRefused: return reason::kInput;
    default: return reason::kRefused;
  }
}

// Builds the text from the best source there is: the failed target, then the last error message,
// then stderr, then the target and phase last seen. The exit status is added at the end once there
// is one, so a running job shows just its target and step.
std::string JobReport::Detail() const {
  if (!started) return notAttemptedWhy;
  if (exitStatus && *exitStatus == kExitOk) return "";
  std::string text;
  if (const json t = FailedTarget(); t.is_object()) {
    // Typed fields only: the system's text for the failure ("Download
    // failed!") says less than its reason, and in the child's language.
    text = t.value("target", "?");
    const std::string step =
        t.contains("step") && t["step"].is_string() ? t["step"].get<std::string>() : "";
    const std::string why =
        t.contains("reason") && t["reason"].is_string() ? t["reason"].get<std::string>() : "";
    if (!why.empty() && !step.empty()) {
      // The name is already in `text`, so {1} is filled with nothing. One template for the whole
      // phrase is needed because the Chinese puts the step before the reason. A target "keyboard
      // A" that timed out in "writing" reads "keyboard A: timed out while writing".
      text +=
          Say({"{1}: {2} while {3}", "{1}：{3}时{2}"}, {"", ReasonWordsOf(why), StepWordsOf(step)});
    } else if (!why.empty()) {
      text += Say({": {1}", "：{1}"}, {ReasonWordsOf(why)});
    } else if (!step.empty()) {
      text += Say({": {1}", "：{1}"}, {StepWordsOf(step)});
    }
  }
  // A recovery command exists only with a failed target, so this follows the text built above.
  if (const auto [name, command] = Incomplete(); !command.empty()) {
    text += Say({"; {1} was left without complete firmware: {2}", "；{1}未写入完整固件：{2}"},
                {name, command});
  }
  if (text.empty() && !lastError.empty()) text = lastError;
  // Without a word in its events, what it said on stderr is all there is.
  if (text.empty() && !result.is_object() && !stderrTail.empty()) text = stderrTail.back();
  if (text.empty() && !target.empty()) {
    text = target + (phase.empty() ? "" : Say({": {1}", "：{1}"}, {StepWordsOf(phase)}));
  }
  if (exitStatus) {
    text += (text.empty() ? "" : "; ") +
            Say({"exit status {1}", "退出状态 {1}"}, {std::to_string(*exitStatus)});
  }
  return PrintableText(text);
}

PortState JobReport::Outcome() const {
  // The presence of a reason separates a job that will not be run from one still waiting.
  if (!started) return notAttemptedWhy.empty() ? PortState::Queued : PortState::NotAttempted;
  if (!exitStatus) return PortState::Upgrading;
  // A lost record line does not undo the upgrade: the device holds the firmware.
  if (*exitStatus == kExitOk || *exitStatus == kExitRecordLost) return PortState::Upgraded;
  // Tested before the interrupted status: an interrupted run that left a target without complete
  // firmware must show as Incomplete, with its recovery command, not merely as Interrupted.
  if (!Incomplete().second.empty()) return PortState::Incomplete;
  if (*exitStatus == kExitInterrupted) return PortState::Interrupted;
  return PortState::Failed;
}

// Progress over all targets of the device, each weighing the same; index counts from 1. The second
// of three targets at 50 gives (100 + 50) / 3 = 50. The result is -1 while index or count is not
// known.
int JobReport::DevicePercent() const {
  if (count <= 0 || index <= 0) return -1;
  const int within = overall < 0 ? 0 : std::clamp(overall, 0, 100);
  return std::clamp(((index - 1) * 100 + within) / count, 0, 100);
}

// Decides whether WatchSummary may take a later arrival for this device. Success and interruption
// never qualify; otherwise the run's reason or the failed target's own reason can say that the
// device is gone.
bool JobReport::WentAway() const {
  if (!exitStatus || *exitStatus == kExitOk || *exitStatus == kExitRecordLost ||
      *exitStatus == kExitInterrupted)
    return false;
  if (Reason() == reason::kGone || Reason() == reason::kNoDevice) return true;
  const json t = FailedTarget();
  return t.is_object() && t.value("reason", "") == reason::kGone;
}

// Returns false only for JSON that is not an object; an event of an unknown kind changes nothing
// and still gives true. `warning` is written by warning events alone, so the caller must pass it
// in empty to notice one.
bool JobReport::TakeEvent(const json& event, std::string& warning) {
  namespace ev = events;
  if (!event.is_object()) return false;
  const std::string kind = Text(event, ev::kEvent);
  if (kind == ev::kTarget) {
    if (Text(event, ev::kState) == ev::kBegin) {
      target = Text(event, ev::kTargetName);
      // A new target starts from nothing, or the previous target's phase and percent would show
      // under its name. Index and count keep their old values if the event lacks them.
      phase.clear();
      percent = -1;
      overall = 0;
      const auto i = event.find(ev::kIndex);
      const auto n = event.find(ev::kCount);
      if (i != event.end() && i->is_number_integer()) index = i->get<int>();
      if (n != event.end() && n->is_number_integer()) count = n->get<int>();
    } else if (Text(event, ev::kStatus) == ev::kUpgraded) {
      overall = 100;
    }
  } else if (kind == ev::kPhase) {
    target = Text(event, ev::kTargetName).empty() ? target : Text(event, ev::kTargetName);
    phase = Text(event, ev::kPhaseName);
    // The percent belongs to the phase and restarts with it, while `overall` runs on through the
    // target's phases.
    percent = -1;
  } else if (kind == ev::kProgress) {
    const auto it = event.find(ev::kPercent);
    if (it != event.end() && it->is_number()) percent = std::clamp(it->get<int>(), 0, 100);
    const auto all = event.find(ev::kOverall);
    // Never goes back within a target: after 60, a report of 40 leaves 60.
    if (all != event.end() && all->is_number())
      overall = std::max(overall, std::clamp(all->get<int>(), 0, 100));
    if (!Text(event, ev::kPhaseName).empty()) phase = Text(event, ev::kPhaseName);
  } else if (kind == ev::kMessage) {
    if (Text(event, ev::kCaption) == ev::kErrorCaption) lastError = Text(event, ev::kText);
  } else if (kind == ev::kWarning) {
    warning = Text(event, ev::kMessageText);
    if (warning.empty()) warning = Text(event, ev::kWhat) + ": " + Text(event, ev::kReason);
  } else if (kind == ev::kResult) {
    result = event;
  }
  return true;
}

// Blank lines are dropped so that they cannot push out useful ones. Of five lines with text, the
// last four stay; Detail shows the newest.
void JobReport::TakeStderr(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  stderrTail.push_back(PrintableText(line.substr(0, kStderrLineBytes)));
  if (stderrTail.size() > kStderrLines) stderrTail.pop_front();
}

// ---------------------------------------------------------------------------

void WatchSummary::Count(Counted c, int by) {
  // `by` is 1 for a new outcome and -1 to take back one that a later attempt replaces.
  switch (c) {
    case Counted::Upgraded: upgraded_ += by; break;
    case Counted::Failed: failed_ += by; break;
    case Counted::Incomplete: incomplete_ += by; break;
    case Counted::Interrupted: interrupted_ += by; break;
  }
}

// Returns the port whose attempt this arrival continues, or nullopt. A return to the same port is
// not a move. The link is stored in continuing_ under the new port, where Finished looks it up.
std::optional<std::string> WatchSummary::Arrived(const std::string& port) {
  std::optional<std::string> continues;
  if (away_ && away_->first != port) {
    continuing_[port] = *away_;
    continues = away_->first;
    ++moved_;
    if (auto it = ports_.find(away_->first); it != ports_.end())
      it->second.device["moved_to"] = port;
  }
  // Only the next arrival after an attempt went away can be its device.
  away_.reset();
  // An arrival that explains no earlier loss is remembered, because the attempt that lost its
  // device may not have ended yet.
  arrival_ = continues ? std::nullopt : std::optional<std::string>(port);
  return continues;
}

// Keeps the totals at one outcome for a device that moved. If port 1 fails because the device went
// away, failed is 1; when the device arrives at port 2 and is upgraded there, failed drops back to
// 0 and upgraded becomes 1. Port 1 keeps its own entry, marked "moved_to".
WatchSummary::Ending WatchSummary::Finished(const JobReport& job, json device) {
  Ending ending;
  const PortState state = job.Outcome();
  const Counted counted = state == PortState::Upgraded      ? Counted::Upgraded
                          : state == PortState::Incomplete  ? Counted::Incomplete
                          : state == PortState::Interrupted ? Counted::Interrupted
                                                            : Counted::Failed;
  if (auto it = continuing_.find(job.port); it != continuing_.end()) {
    // The device's earlier attempt gives way to this one's outcome.
    Count(it->second.second, -1);
    ending.continued = it->second.first;
    device["continues"] = it->second.first;
    continuing_.erase(it);
  }
  Count(counted, 1);
  // One entry for each port: the newest device description replaces the last, while attempts add
  // up.
  PortOutcome& outcome = ports_[job.port];
  outcome.device = std::move(device);
  ++outcome.attempts;

  // Only the attempt that ended last can be continued by the next arrival.
  away_.reset();
  if (job.WentAway()) {
    // The job's own arrival may still be the one remembered, and that is no move, hence the
    // comparison of ports.
    if (arrival_ && *arrival_ != job.port) {
      // Its device came back at another port before this attempt gave up.
      continuing_[*arrival_] = {job.port, counted};
      ending.movedTo = *arrival_;
      outcome.device["moved_to"] = *arrival_;
      ++moved_;
    } else {
      // No other arrival so far: Arrived makes the link if the next one is at a different port.
      away_ = {job.port, counted};
    }
  }
  // Any outcome ends the time in which an arrival could be a returning device.
  arrival_.reset();
  return ending;
}

}  // namespace kez::cli
