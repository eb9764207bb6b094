// What every `kez-iaptool upgrade --json` stream must be: one event per line,
// each fitting the schema in tests/data, the first with the stream's
// version, the last the result and no other. The end-to-end fixtures check every stream
// they are given.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_schema.h"

namespace kez::test {

inline const JsonSchema& UpgradeEventSchema() {
  static const JsonSchema schema = [] {
    std::ifstream file(KEZ_EVENT_SCHEMA);
    return JsonSchema(nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false));
  }();
  return schema;
}

inline bool IsUpgradeJsonRun(const std::vector<std::string>& args) {
  const auto has = [&](const char* a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  };
  return has("upgrade") && has("--json");
}

// `complete`: the stream ran to its end (the tool was not killed).
inline void ExpectValidEventStream(const std::string& out, bool complete = true) {
  std::istringstream lines(out);
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(event.is_discarded()) << "not JSON: " << line;
    if (const auto problem = UpgradeEventSchema().Check(event))
      ADD_FAILURE() << *problem << "\n" << line;
    events.push_back(event);
  }
  if (!complete || events.empty()) return;
  EXPECT_TRUE(events.front().contains("version")) << events.front().dump();
  EXPECT_EQ(events.back().value("event", ""), "result") << events.back().dump();
  // One result, the stream's own: a reader that takes "the result" gets it.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.value("event", "") == "result"; }),
            1)
      << out;
  // A target that began ends.
  std::vector<std::string> open;
  for (const auto& e : events) {
    if (e.value("event", "") != "target") continue;
    const std::string who = e.value("port", "") + "/" + e.value("target", "");
    if (e.value("state", "") == "begin") {
      open.push_back(who);
    } else {
      open.erase(std::remove(open.begin(), open.end(), who), open.end());
    }
  }
  EXPECT_TRUE(open.empty()) << "begun and never ended: " << open.front();
}

}  // namespace kez::test
