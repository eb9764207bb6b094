#include "many_jobs.h"

#include <algorithm>

#include "exit_codes.h"
#include "reasons.h"
#include "text_safety.h"

namespace kez::cli {

using nlohmann::json;

namespace {

// Enough of a child's stderr to say why it failed, bounded whatever it writes.
constexpr std::size_t kStderrLines = 4;
constexpr std::size_t kStderrLineBytes = 300;

std::string Text(const json& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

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

json JobReport::FailedTarget() const {
  if (!result.is_object() || !result.contains("targets") || !result["targets"].is_array())
    return nullptr;
  for (const auto& t : result["targets"]) {
    if (t.is_object() && t.value("status", "") == "failed") return t;
  }
  return nullptr;
}

std::pair<std::string, std::string> JobReport::Incomplete() const {
  const json t = FailedTarget();
  if (!t.is_object() || !t.contains("recovery") || !t["recovery"].is_string()) return {};
  return {t.value("target", "?"), t["recovery"].get<std::string>()};
}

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

std::string JobReport::Detail() const {
  if (!started) return notAttemptedWhy;
  if (exitStatus && *exitStatus == kExitOk) return "";
  std::string text;
  if (const json t = FailedTarget(); t.is_object()) {
    text = t.value("target", "?");
    if (t.contains("step") && t["step"].is_string()) text += ": " + t["step"].get<std::string>();
    if (t.contains("reason") && t["reason"].is_string()) {
      text += " (" + t["reason"].get<std::string>() + ")";
    }
    if (t.contains("message") && t["message"].is_string())
      text += " " + t["message"].get<std::string>();
  }
  if (const auto [name, command] = Incomplete(); !command.empty()) {
    text += "; " + name + " was left without complete firmware: " + command;
  }
  if (text.empty() && !lastError.empty()) text = lastError;
  // Without a word in its events, what it said on stderr is all there is.
  if (text.empty() && !result.is_object() && !stderrTail.empty()) text = stderrTail.back();
  if (text.empty() && !target.empty()) text = target + (phase.empty() ? "" : ": " + phase);
  if (exitStatus) {
    text += (text.empty() ? "" : "; ") + std::string("exit status ") + std::to_string(*exitStatus);
  }
  return PrintableText(text);
}

bool JobReport::WentAway() const {
  if (!exitStatus || *exitStatus == kExitOk || *exitStatus == kExitInterrupted) return false;
  if (Reason() == reason::kGone || Reason() == reason::kNoDevice) return true;
  const json t = FailedTarget();
  return t.is_object() && t.value("reason", "") == reason::kGone;
}

bool JobReport::TakeEvent(const json& event, std::string& warning) {
  if (!event.is_object()) return false;
  const std::string kind = Text(event, "event");
  if (kind == "target") {
    if (Text(event, "state") == "begin") {
      target = Text(event, "target");
      phase.clear();
      percent = -1;
    }
  } else if (kind == "phase") {
    target = Text(event, "target").empty() ? target : Text(event, "target");
    phase = Text(event, "phase");
    percent = -1;
  } else if (kind == "progress") {
    const auto it = event.find("percent");
    if (it != event.end() && it->is_number()) percent = std::clamp(it->get<int>(), 0, 100);
    if (!Text(event, "phase").empty()) phase = Text(event, "phase");
  } else if (kind == "message") {
    if (Text(event, "caption") == "Error") lastError = Text(event, "text");
  } else if (kind == "warning") {
    warning = Text(event, "message");
    if (warning.empty()) warning = Text(event, "what") + ": " + Text(event, "reason");
  } else if (kind == "result") {
    result = event;
  }
  return true;
}

void JobReport::TakeStderr(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  stderrTail.push_back(PrintableText(line.substr(0, kStderrLineBytes)));
  if (stderrTail.size() > kStderrLines) stderrTail.pop_front();
}

// ---------------------------------------------------------------------------

void WatchSummary::Count(Counted c, int by) {
  switch (c) {
    case Counted::Upgraded: upgraded_ += by; break;
    case Counted::Failed: failed_ += by; break;
    case Counted::Interrupted: interrupted_ += by; break;
  }
}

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
  arrival_ = continues ? std::nullopt : std::optional<std::string>(port);
  return continues;
}

WatchSummary::Ending WatchSummary::Finished(const JobReport& job, json device) {
  Ending ending;
  const bool upgraded = job.exitStatus == kExitOk || job.exitStatus == kExitRecordLost;
  const Counted counted = upgraded                             ? Counted::Upgraded
                          : job.exitStatus == kExitInterrupted ? Counted::Interrupted
                                                               : Counted::Failed;
  if (auto it = continuing_.find(job.port); it != continuing_.end()) {
    // The device's earlier attempt gives way to this one's outcome.
    Count(it->second.second, -1);
    ending.continued = it->second.first;
    device["continues"] = it->second.first;
    continuing_.erase(it);
  }
  Count(counted, 1);
  PortOutcome& outcome = ports_[job.port];
  outcome.device = std::move(device);
  ++outcome.attempts;

  away_.reset();
  if (job.WentAway()) {
    if (arrival_ && *arrival_ != job.port) {
      // Its device came back at another port before this attempt gave up.
      continuing_[*arrival_] = {job.port, counted};
      ending.movedTo = *arrival_;
      outcome.device["moved_to"] = *arrival_;
      ++moved_;
    } else {
      away_ = {job.port, counted};
    }
  }
  // Any outcome ends the time in which an arrival could be a returning device.
  arrival_.reset();
  return ending;
}

std::string WatchSummary::Tally() const {
  return "Tally: " + std::to_string(upgraded_) + " upgraded, " + std::to_string(failed_) +
         " failed";
}

}  // namespace kez::cli
