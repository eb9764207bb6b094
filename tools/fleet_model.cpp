/*
 * Follows an upgrade run port by port, from queued to ended, and decides when a port may take its
 * next device. Queue() creates or resets a port's entry and must come first: the calls that report
 * a child's progress change nothing for an unknown port. Ended() hands the finished job to the
 * summary that Tally() reads. Seen() works beside this path: it compares the entries with the
 * devices now present and returns ports to queue, but queues none itself.
 */
#include "fleet_model.h"

#include <algorithm>
#include <cctype>

namespace kez::cli {

using nlohmann::json;

// Runs of digits are compared by length and then digit by digit, so no number is converted and
// none can overflow. For "1-2.9" and "1-2.10" the last runs are "9" and "10": length 1 is less
// than 2, so the first name sorts first.
bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      // Numbers by value: leading zeros skipped, then the longer is larger.
      std::size_t ai = i;
      std::size_t bj = j;
      while (ai < a.size() && a[ai] == '0') ++ai;
      while (bj < b.size() && b[bj] == '0') ++bj;
      std::size_t ae = ai;
      std::size_t be = bj;
      while (ae < a.size() && digit(a[ae])) ++ae;
      while (be < b.size() && digit(b[be])) ++be;
      if (ae - ai != be - bj) return ae - ai < be - bj;
      const int order = a.substr(ai, ae - ai).compare(b.substr(bj, be - bj));
      if (order != 0) return order < 0;
      i = ae;
      j = be;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // At least one name has run out here, so the one with less left comes first: "1-1" before
  // "1-1.2".
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Equal by value ("1-01" and "1-1"): bytes decide, so the order is total.
  return a < b;
}

// A second device at a known port reuses the entry, so what the last attempt left is reset here,
// also the flags Seen() reads.
std::optional<std::string> FleetModel::Queue(const std::string& port) {
  FleetPort& p = ports_[port];
  p.port = port;
  p.state = PortState::Queued;
  p.job = JobReport{};
  p.job.port = port;
  p.present = true;
  p.emptySince.reset();
  p.ignored = false;
  p.armed = false;
  if (!watch_) return std::nullopt;
  return summary_.Arrived(port);
}

void FleetModel::Started(const std::string& port) {
  if (FleetPort* p = Find(port)) {
    p->job.started = true;
    p->state = PortState::Upgrading;
  }
}

void FleetModel::NotStarted(const std::string& port, const std::string& why) {
  if (FleetPort* p = Find(port)) {
    p->job.started = false;
    p->job.notAttemptedWhy = why;
    p->state = PortState::NotAttempted;
    // Queue() does not take this back, so the count covers the whole run and not only the ports'
    // latest states.
    ++notAttempted_;
  }
}

bool FleetModel::TakeEvent(const std::string& port, const json& event, std::string& warning) {
  FleetPort* p = Find(port);
  return p != nullptr && p->job.TakeEvent(event, warning);
}

void FleetModel::TakeStderr(const std::string& port, const std::string& line) {
  if (FleetPort* p = Find(port)) p->job.TakeStderr(line);
}

PortState FleetModel::Ended(const std::string& port, int exitStatus, const json& deviceResult,
                            WatchSummary::Ending* ending) {
  FleetPort* p = Find(port);
  if (p == nullptr) return PortState::Failed;
  p->job.exitStatus = exitStatus;
  p->state = p->job.Outcome();
  // The summary gets the job in either mode, because Tally() counts from it without --watch too.
  const WatchSummary::Ending e = summary_.Finished(p->job, deviceResult);
  if (ending != nullptr) *ending = e;
  return p->state;
}

std::vector<std::string> FleetModel::Seen(const std::set<std::string>& present,
                                          Clock::time_point now,
                                          std::vector<std::string>* replugged) {
  std::vector<std::string> arrived;
  for (auto& [port, p] : ports_) {
    const bool here = present.contains(port);
    // An armed port stays armed until Queue() disarms it, so a device there is returned on each
    // call until it is queued.
    if (p.armed) {
      if (here) arrived.push_back(port);
      continue;
    }
    const bool running = p.state == PortState::Queued || p.state == PortState::Upgrading;
    if (!here) {
      // The wait starts at the first call that finds the port empty with no attempt queued or
      // running. With a settle time of 3 s and that call at 10 s, a call at 13 s or later arms the
      // port.
      if (!running && !p.emptySince) p.emptySince = now;
      p.present = false;
      if (p.emptySince && now - *p.emptySince >= settle_) {
        // Empty for the settle time: the next device here is another one.
        p.armed = true;
        p.ignored = false;
        p.emptySince.reset();
      }
      continue;
    }
    if (!p.present && p.emptySince && !running) {
      // Back before the settle time ran out: the same device, most likely,
      // which a person did not mean to upgrade twice.
      p.ignored = true;
      if (replugged != nullptr) replugged->push_back(port);
    }
    // Any sighting cancels the wait, so short gaps do not add up.
    p.present = true;
    p.emptySince.reset();
  }
  for (const std::string& port : present) {
    if (!ports_.contains(port)) arrived.push_back(port);
  }
  std::sort(arrived.begin(), arrived.end(),
            [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  return arrived;
}

std::optional<FleetModel::Clock::time_point> FleetModel::NextSettle() const {
  std::optional<Clock::time_point> next;
  for (const auto& [port, p] : ports_) {
    if (!p.emptySince) continue;
    const auto at = *p.emptySince + settle_;
    if (!next || at < *next) next = at;
  }
  return next;
}

bool FleetModel::Armed(const std::string& port) const {
  const FleetPort* p = Find(port);
  return p == nullptr || p->armed;
}

const FleetPort* FleetModel::Find(const std::string& port) const {
  const auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : &it->second;
}

FleetPort* FleetModel::Find(const std::string& port) {
  const auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : &it->second;
}

std::vector<const FleetPort*> FleetModel::InOrder() const {
  std::vector<const FleetPort*> all;
  all.reserve(ports_.size());
  // The map holds ports in byte order, "1-2.10" before "1-2.9", hence the sort. The pointers stay
  // valid as ports are added, since map nodes do not move.
  for (const auto& [port, p] : ports_) all.push_back(&p);
  std::sort(all.begin(), all.end(),
            [](const FleetPort* a, const FleetPort* b) { return NaturalLess(a->port, b->port); });
  return all;
}

std::size_t FleetModel::Running() const {
  return static_cast<std::size_t>(std::count_if(ports_.begin(), ports_.end(), [](const auto& p) {
    return p.second.state == PortState::Upgrading;
  }));
}

FleetTally FleetModel::Tally() const {
  FleetTally t;
  t.upgraded = summary_.Upgraded();
  t.failed = summary_.Failed();
  t.incomplete = summary_.Incomplete();
  t.interrupted = summary_.Interrupted();
  // Attempts that never started do not reach the summary, so the model counts them itself.
  t.notAttempted = notAttempted_;
  return t;
}

}  // namespace kez::cli
