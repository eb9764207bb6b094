/*
 * Turns the rows, settings and summary of an upgrade into JSON objects, one builder per kind of
 * event, and Stream::Line turns such an object into a line of text. The builders keep nothing
 * between calls; only a Stream has state, namely whether its first line was made. So one Stream
 * serves one output, and lines must be written in the order they were made, or the version does
 * not come first.
 */
#include "upgrade_json_events.h"

#include "bus_listing.h"
#include "fleet_events.h"
#include "reasons.h"

namespace kez::cli::upgrade_json {

namespace ev = events;

Json IdPair(std::uint16_t vendorId, std::uint16_t productId) {
  // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
  // array; the other builders rely on this too.
  return {{"vendor_id", IdText(vendorId)}, {"product_id", IdText(productId)}};
}

Json Start(const UpgradeRunState& state, const PackageSettings& s, const StartFacts& facts) {
  Json targets = Json::array();
  for (const TargetRow& row : state.Rows()) {
    if (row.enabled) targets.push_back(row.name);
  }
  // The embedded package is vouched for by the program itself: neither
  // signed nor unsigned.
  const Json signedness = facts.origin == "bundle"  ? Json(true)
                          : facts.origin == "files" ? Json(false)
                                                    : Json();
  // Facts that do not apply stay in the event as null, so its keys do not vary: origin "embedded"
  // without a key gives null for both "signed" and "key_id".
  Json start = {{ev::kEvent, ev::kStart},
                {ev::kTargets, targets},
                {"origin", facts.origin},
                {"signed", signedness},
                {"key_id", facts.keyId.empty() ? Json() : Json(facts.keyId)},
                {"package",
                 {{ev::kLanguage, facts.language},
                  {"chip_type", s.ChipType},
                  {"primary", IdPair(s.PrimaryVid, s.PrimaryPid)},
                  {"secondary", IdPair(s.SecondaryVid, s.SecondaryPid)},
                  {"set_descriptor", s.SetDescriptor != 0},
                  {"set_ids", s.SetIds != 0},
                  {"new_ids", IdPair(s.NewVid, s.NewPid)}}}};
  // Merged last, so a firmware field with the same name as one above replaces it.
  if (facts.firmware.is_object()) {
    for (const auto& [key, value] : facts.firmware.items()) start[key] = value;
  }
  return start;
}

Json TargetBegin(const TargetRow& row, int count) {
  return {{ev::kEvent, ev::kTarget},
          {ev::kTargetName, row.name},
          {ev::kState, ev::kBegin},
          {ev::kIndex, row.index},
          {ev::kCount, count}};
}

// Whatever is not Upgraded is told as failed, so the row's status must be settled before this
// call.
Json TargetEnd(const TargetRow& row, const std::string& message) {
  const bool upgraded = row.status == TargetStatus::Upgraded;
  Json end = {{ev::kEvent, ev::kTarget},
              {ev::kTargetName, row.name},
              {ev::kState, ev::kEnd},
              {ev::kStatus, upgraded ? ev::kUpgraded : ev::kFailed}};
  if (!upgraded) {
    end[ev::kStep] = StepName(row.step);
    end[ev::kReason] = row.reason;
    end[ev::kMessageText] = message;
  }
  return end;
}

Json Phase(const TargetRow& row) {
  return {
      {ev::kEvent, ev::kPhase}, {ev::kTargetName, row.name}, {ev::kPhaseName, StepName(row.step)}};
}

Json Progress(const TargetRow& row) {
  return {{ev::kEvent, ev::kProgress},
          {ev::kTargetName, row.name},
          {ev::kPhaseName, StepName(row.step)},
          {ev::kPercent, row.phasePercent},
          {ev::kOverall, row.overall}};
}

Json Message(const std::string& caption, const std::string& text, const std::string& language) {
  return {{ev::kEvent, ev::kMessage},
          {ev::kCaption, caption},
          {ev::kText, text},
          {ev::kLanguage, language}};
}

Json Warning(const char* what, const std::string& message) {
  return {{ev::kEvent, ev::kWarning},
          {ev::kWhat, what},
          {ev::kReason, reason::kFile},
          {ev::kMessageText, message}};
}

Json Result(const RunSummary& summary,
            const std::function<std::string(const TargetRow&)>& messageOf,
            const std::function<std::string(const TargetRow&)>& recoveryOf,
            const std::string& message) {
  Json targets = Json::array();
  for (const SummaryEntry& e : summary.entries) {
    const TargetRow& row = *e.row;
    Json entry = {{ev::kTargetName, row.name}, {"firmware", e.firmware}};
    switch (row.status) {
      case TargetStatus::Upgraded:
        entry[ev::kStatus] = e.unconfirmed ? "unconfirmed" : ev::kUpgraded;
        break;
      // A target still Running when the run is summed up did not finish, so it is told as failed
      // at the step it had reached.
      case TargetStatus::Running:
      case TargetStatus::Failed:
        entry[ev::kStatus] = ev::kFailed;
        entry[ev::kStep] = StepName(row.step);
        entry[ev::kReason] = row.reason;
        entry[ev::kMessageText] = messageOf(row);
        // Without the flag the key is left out, not null, and recoveryOf is not called.
        if (e.recovery) entry[ev::kRecovery] = recoveryOf(row);
        break;
      case TargetStatus::NotAttempted: entry[ev::kStatus] = "not attempted"; break;
    }
    targets.push_back(entry);
  }
  // The reason alone decides failure; an empty reason with a message "x" gives a null reason but
  // still tells "x".
  const bool failed = !summary.reason.empty();
  return {{ev::kEvent, ev::kResult},
          {ev::kTargets, targets},
          {ev::kIncomplete,
           summary.incomplete.empty() ? Json(nullptr) : Json(summary.incomplete.front()->name)},
          {ev::kReason, failed ? Json(summary.reason) : Json(nullptr)},
          {ev::kMessageText, failed || !message.empty() ? Json(message) : Json(nullptr)},
          {ev::kExitStatus, summary.exitStatus}};
}

std::string Stream::Line(Json event) {
  if (!begun_) {
    // The first event of the stream tells its version.
    begun_ = true;
    event[ev::kVersion] = kJsonVersion;
  }
  // Line breaks inside strings are escaped, so the one added here is the only one; invalid UTF-8
  // is replaced, where the default would throw.
  return event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace kez::cli::upgrade_json
