// The --json events of one device's upgrade, built from the run's state
// (upgrade_run_state.h) with the names the readers of the stream use too
// (fleet_events.h). Pure: the reporter writes what these return.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "package_state.h"
#include "upgrade_run_state.h"

namespace kez::cli::upgrade_json {

using Json = nlohmann::json;

// An identifier pair as every output of the tool writes it:
// {"vendor_id": "0x4B45", "product_id": "0x5A11"}.
Json IdPair(std::uint16_t vendorId, std::uint16_t productId);

struct StartFacts {
  std::string language;  // "en" or "zh": the package's messages
  std::string origin;    // "embedded", "bundle" or "files"
  std::string keyId;     // the bundle's signing key; "" for none
  Json firmware;         // IdentityJson: its fields join the event's
};
Json Start(const UpgradeRunState& state, const PackageSettings& settings, const StartFacts& facts);
Json TargetBegin(const TargetRow& row, int count);
// A target's end; `message`: the sentence that says why it failed.
Json TargetEnd(const TargetRow& row, const std::string& message);
Json Phase(const TargetRow& row);
Json Progress(const TargetRow& row);
Json Message(const std::string& caption, const std::string& text, const std::string& language);
// Something a script must see; its reason is `file` (a record or trace file).
Json Warning(const char* what, const std::string& message);

// The result: `messageOf` gives a failed target's sentence; `recoveryOf`
// its recovery command; `message`: the run's sentence (null when it did not
// fail).
Json Result(const RunSummary& summary,
            const std::function<std::string(const TargetRow&)>& messageOf,
            const std::function<std::string(const TargetRow&)>& recoveryOf,
            const std::string& message);

// One event as a line of the stream; the stream's first also carries its
// version.
class Stream {
 public:
  std::string Line(Json event);
  bool Begun() const { return begun_; }

 private:
  bool begun_ = false;
};

}  // namespace kez::cli::upgrade_json
