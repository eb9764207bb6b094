/*
 * Turns the bench's state and the children's events into a JSON stream, a plain log or a block
 * redrawn on a terminal. The JSON sink passes events on as they come, while the log and the screen
 * read the model at each Show(). The log remembers what it last said of each port and writes only
 * changes; the screen builds its lines anew. The model must hold an attempt's outcome before
 * AttemptEnded() is called, because the words and the tally are taken from there.
 */
#include "fleet_sinks.h"

#include <cmath>
#include <cstdio>

#include "cli_words.h"
#include "exit_codes.h"
#include "fleet_events.h"
#include "reasons.h"
#include "text_safety.h"

namespace kez::cli {

using nlohmann::json;
namespace ev = events;

namespace {

// The failed target's own reason comes before the job's general one; with neither, the result is
// empty and the caller leaves the reason out.
std::string FailedWhy(const JobReport& job) {
  const json t = job.FailedTarget();
  if (t.is_object() && t.contains(ev::kReason) && t[ev::kReason].is_string()) {
    return ReasonWordsOf(t[ev::kReason].get<std::string>());
  }
  const std::string reason = job.Reason();
  return reason.empty() ? std::string() : ReasonWordsOf(reason);
}

// What an ended attempt is, in a word or two.
std::string EndedWords(const FleetPort& p) {
  switch (p.state) {
    case PortState::Upgraded:
      if (p.job.exitStatus == kExitRecordLost)
        return Say({"upgraded, record line lost", "已升级，记录未写入"});
      return Say({"upgraded", "已升级"});
    case PortState::Incomplete: {
      const auto [name, command] = p.job.Incomplete();
      return Say({"{1} left incomplete", "{1}未完成"}, {PrintableText(name)});
    }
    case PortState::Interrupted: return Say({"interrupted", "已中断"});
    case PortState::NotAttempted:
      return Say({"not attempted: {1}", "未尝试：{1}"}, {p.job.notAttemptedWhy});
    case PortState::Failed: {
      const std::string why = FailedWhy(p.job);
      if (why.empty()) return StatusWords(p.job);
      return Say({"{1}: {2}", "{1}：{2}"}, {StatusWords(p.job), why});
    }
    default: return "";
  }
}

// A child that has named no target yet is "starting"; a target without a phase stands alone.
std::string Upgrading(const JobReport& job) {
  if (job.target.empty()) return Say({"starting", "正在启动"});
  return PrintableText(job.target) + (job.phase.empty() ? "" : " " + StepWordsOf(job.phase));
}

// Pads by columns on the screen and not by bytes, which differ for wide or multibyte characters.
// Text already wide enough comes back uncut.
std::string Padded(const std::string& text, int columns) {
  const int pad = columns - TextColumns(text);
  return pad > 0 ? text + std::string(static_cast<std::size_t>(pad), ' ') : text;
}

}  // namespace

// Rounded to a tenth first, then %g drops needless zeros: 3.0 gives "3", and 0.26 becomes 2.6,
// rounds to 3 and gives "0.3".
std::string SettleWords(std::chrono::duration<double> settle) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::round(settle.count() * 10.0) / 10.0);
  return Say({"{1} s", "{1} 秒"}, {text});
}

std::string PortStateWords(const FleetPort& p, bool watch, std::chrono::duration<double> settle) {
  std::string words;
  switch (p.state) {
    case PortState::Queued: words = Say({"queued", "排队中"}); break;
    case PortState::Upgrading: words = Upgrading(p.job); break;
    default: words = EndedWords(p); break;
  }
  if (!watch || !p.Ended()) return words;
  // Checked before the unplug hint, since a replugged device is usually present and unarmed too
  // and would otherwise get that hint.
  if (p.ignored) {
    return words + Say({" — ignored: replugged within {1}", " — 已忽略：{1}内重新插入"},
                       {SettleWords(settle)});
  }
  if (p.present && !p.armed) return words + Say({" — unplug", " — 请拔下"});
  return words;
}

std::string TallyWords(const FleetTally& t) {
  std::string text = Say(
      {"{1} upgraded, {2} failed, {3} left incomplete", "{1} 台已升级，{2} 台失败，{3} 台未完成"},
      {std::to_string(t.upgraded), std::to_string(t.failed), std::to_string(t.incomplete)});
  if (t.interrupted > 0) {
    text += Say({", {1} interrupted", "，{1} 台已中断"}, {std::to_string(t.interrupted)});
  }
  if (t.notAttempted > 0) {
    text += Say({", {1} not attempted", "，{1} 台未尝试"}, {std::to_string(t.notAttempted)});
  }
  return text;
}

// ---------------------------------------------------------------------------

void JsonSink::ChildEvent(const std::string& port, const json& event) {
  json copy = event;
  copy[ev::kPort] = port;
  // The stream's version is the coordinator's, told once.
  copy.erase(ev::kVersion);
  // The stream has one result, the bench's own, last.
  if (copy.value(ev::kEvent, "") == ev::kResult) copy[ev::kEvent] = ev::kDeviceResult;
  Print(std::move(copy));
}

void JsonSink::Own(const json& event) { Print(event); }

// ChildEvent() and Own() both end here, so whichever event is first, a child's or the
// coordinator's, gets the version.
void JsonSink::Print(json event) {
  if (!versioned_) {
    versioned_ = true;
    event[ev::kVersion] = kJsonVersion;
  }
  // No indent keeps each event on one line. Invalid UTF-8 is replaced, as dump() would otherwise
  // throw on it.
  out_(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// ---------------------------------------------------------------------------

LogSink::LogSink(SinkWriter out, SinkWriter err, bool log, bool quiet, bool watch,
                 std::chrono::duration<double> settle)
    : out_(std::move(out)),
      err_(std::move(err)),
      log_(log),
      quiet_(quiet),
      watch_(watch),
      settle_(settle) {}

// Only progress notes yield to quiet_; Warn() does not look at it.
void LogSink::Note(const std::string& text, bool progress) {
  if (progress && quiet_) return;
  out_(text + "\n");
}

void LogSink::Warn(const std::string& port, const std::string& message) {
  err_(PrintableText(port) + ": " + Say({"warning: {1}", "警告：{1}"}, {PrintableText(message)}) +
       "\n");
}

// Compares each port with what said_ holds and prints on a new state or a new tenth. Going from
// queued to upgrading prints "upgrading"; after that, 12 % is tenth 1 and prints "10 %", while 18
// % is still tenth 1 and prints nothing.
void LogSink::Show(const FleetModel& model) {
  for (const FleetPort* p : model.InOrder()) {
    Said& said = said_[p->port];
    const std::string port = PrintableText(p->port);
    if (p->ignored && !said.ignored && log_ && !quiet_) {
      out_(port + ": " +
           Say({"ignored: replugged within {1}", "已忽略：{1}内重新插入"}, {SettleWords(settle_)}) +
           "\n");
    }
    // Kept in step both ways, so a later replug at this port is told again.
    said.ignored = p->ignored;
    // A negative percentage counts as 0 here; -1 is left for ports that are not upgrading.
    const int tenth =
        p->state == PortState::Upgrading ? std::max(p->job.DevicePercent(), 0) / 10 : -1;
    if (said.any && said.state == p->state && said.tenth == tenth) continue;
    const bool changed = !said.any || said.state != p->state;
    said.any = true;
    said.state = p->state;
    said.tenth = tenth;
    // An ended attempt is told by AttemptEnded, once.
    if (!log_ || quiet_ || p->Ended()) continue;
    if (p->state == PortState::Queued) {
      out_(port + ": " + Say({"queued", "排队中"}) + "\n");
    } else if (changed || p->job.target.empty()) {
      out_(port + ": " + Say({"upgrading", "升级中"}) + "\n");
    } else {
      out_(port + ": " +
           Say({"upgrading, {1} % ({2})", "升级中，{1}%（{2}）"},
               {std::to_string(tenth * 10), Upgrading(p->job)}) +
           "\n");
    }
  }
}

void LogSink::AttemptEnded(const FleetModel& model, const std::string& port,
                           const WatchSummary::Ending& ending) {
  const FleetPort* p = model.Find(port);
  if (p == nullptr) return;
  said_[port].any = true;
  said_[port].state = p->state;
  const std::string detail = p->job.Detail();
  std::string line = PrintableText(port) + ": " + StatusWords(p->job) +
                     (detail.empty() ? "" : Say({" ({1})", "（{1}）"}, {detail}));
  if (ending.continued) {
    line += Say({"; continues {1}", "；接续 {1}"}, {PrintableText(*ending.continued)});
  }
  // With --watch the line is printed whatever log_ and quiet_ say; without it, only for a log that
  // is not quiet.
  if (watch_) {
    line += Say({"; Tally: {1}", "；合计：{1}"}, {TallyWords(model.Tally())});
  } else if (!log_ || quiet_) {
    // --all tells each device in its table.
    return;
  }
  out_(line + "\n");
}

// ---------------------------------------------------------------------------

ScreenSink::ScreenSink(SinkWriter out, SinkWriter err, std::function<int()> columns, bool watch,
                       std::chrono::duration<double> settle)
    : err_(std::move(err)),
      columns_(columns),
      watch_(watch),
      settle_(settle),
      block_(std::move(out), std::move(columns), /*redraw=*/true) {}

// The progress flag has no effect here: each note is shown.
void ScreenSink::Note(const std::string& text, bool) { block_.Above(text + "\n"); }

// Handing err_ to the block, instead of writing to it directly, keeps the warning above the
// redrawn lines.
void ScreenSink::Warn(const std::string& port, const std::string& message) {
  block_.Above(PrintableText(port) + ": " +
                   Say({"warning: {1}", "警告：{1}"}, {PrintableText(message)}) + "\n",
               err_);
}

std::vector<LiveLine> ScreenSink::Lines(const FleetModel& model) const {
  const std::vector<const FleetPort*> ports = model.InOrder();
  int portColumns = 0;
  for (const FleetPort* p : ports) {
    portColumns = std::max(portColumns, TextColumns(PrintableText(p->port)));
  }
  std::vector<LiveLine> lines;
  for (const FleetPort* p : ports) {
    LiveLine line;
    line.label = Padded(PrintableText(p->port), portColumns);
    line.percent = p->state == PortState::Upgrading ? p->job.DevicePercent() : -1;
    line.state = PortStateWords(*p, watch_, settle_);
    lines.push_back(std::move(line));
  }
  // An empty bench still shows the tally with --watch; without it, no ports means no lines at all.
  if (!ports.empty() || watch_) {
    // An unset function or a width of 0 falls back to the default. One column stays free: 100
    // columns leave room for 99.
    const int columns = columns_ ? columns_() : 0;
    const int room = (columns > 0 ? columns : LiveBlock::kDefaultColumns) - 1;
    LiveLine tally;
    // The counts say what they are: no room is spent on a heading.
    tally.label = FitColumns(TallyWords(model.Tally()), room);
    lines.push_back(std::move(tally));
  }
  return lines;
}

void ScreenSink::Show(const FleetModel& model) { block_.Update(Lines(model)); }

void ScreenSink::AttemptEnded(const FleetModel& model, const std::string& port,
                              const WatchSummary::Ending& ending) {
  const FleetPort* p = model.Find(port);
  if (p == nullptr) return;
  // The line says how it ended; what a person must act on is kept whole above it.
  if (p->state == PortState::Upgraded || !watch_) {
    Show(model);
    return;
  }
  // Only a --watch attempt that did not end as upgraded gets here. The port's own line changes
  // once the port is queued again, so this one is written above the block to outlast it.
  const std::string detail = p->job.Detail();
  std::string line = PrintableText(port) + ": " + StatusWords(p->job) +
                     (detail.empty() ? "" : Say({" ({1})", "（{1}）"}, {detail}));
  if (ending.continued) {
    line += Say({"; continues {1}", "；接续 {1}"}, {PrintableText(*ending.continued)});
  }
  block_.Above(line + "\n");
  Show(model);
}

// --watch leaves its last picture of the bench; --all's table says the same
// at more length, so its lines give way.
void ScreenSink::Close() {
  if (watch_) {
    block_.Close();
  } else {
    block_.Withdraw();
  }
}

}  // namespace kez::cli
