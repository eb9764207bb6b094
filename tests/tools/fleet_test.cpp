// The bench's model and its sinks (fleet_model.h, fleet_sinks.h), fed the
// events a child writes, without a process or a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cli_words.h"
#include "exit_codes.h"
#include "fleet_model.h"
#include "fleet_sinks.h"
#include "support/terminal_screen.h"

namespace {

using kez::cli::FleetModel;
using kez::cli::PortState;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What a child says while it writes `target` (the `index`th of three) at
// `overall` percent of it.
json Begin(const char* target, int index) {
  return {
      {"event", "target"}, {"target", target}, {"state", "begin"}, {"index", index}, {"count", 3}};
}
json Progress(const char* target, int overall) {
  return {{"event", "progress"},
          {"target", target},
          {"phase", "writing"},
          {"percent", overall},
          {"overall", overall}};
}
json Result(int exitStatus) {
  return {{"event", "result"},        {"version", 2},      {"targets", json::array()},
          {"incomplete", nullptr},    {"reason", nullptr}, {"message", nullptr},
          {"exit_status", exitStatus}};
}
// A result whose keyboard A was cut off while writing by a second interrupt.
json InterruptedResult() {
  json r = Result(kez::cli::kExitInterrupted);
  r["targets"] = {{{"target", "keyboard A"},
                   {"status", "failed"},
                   {"step", "writing"},
                   {"reason", "interrupted"},
                   {"message", "Download failed!"},
                   {"recovery", "kez-iaptool upgrade --port 1-1"}}};
  r["incomplete"] = "keyboard A";
  r["reason"] = "interrupted";
  return r;
}

void Feed(FleetModel& model, const std::string& port, const json& event) {
  std::string warning;
  ASSERT_TRUE(model.TakeEvent(port, event, warning));
}

void Upgrade(FleetModel& model, const std::string& port, int exitStatus = 0) {
  model.Queue(port);
  model.Started(port);
  Feed(model, port, Begin("keyboard A", 1));
  Feed(model, port, Result(exitStatus));
  model.Ended(port, exitStatus, json::object());
}

class FleetTest : public ::testing::Test {
 protected:
  void TearDown() override { kez::cli::SetLanguage(kez::cli::Language::English); }
};

TEST_F(FleetTest, PortsAreInNaturalOrder) {
  const std::vector<std::string> sorted{"1-2",    "1-2.1",  "1-2.2", "1-2.9",
                                        "1-2.10", "1-10.1", "2-1",   "usb-1.3"};
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(kez::cli::NaturalLess(sorted[i], sorted[j]), i < j)
          << sorted[i] << " " << sorted[j];
    }
  }
  // Equal by value, still a strict order.
  EXPECT_NE(kez::cli::NaturalLess("1-01", "1-1"), kez::cli::NaturalLess("1-1", "1-01"));

  FleetModel model;
  for (const char* port : {"1-2.10", "1-2.9", "1-2.1"}) model.Queue(port);
  std::vector<std::string> order;
  for (const auto* p : model.InOrder()) order.push_back(p->port);
  EXPECT_EQ(order, (std::vector<std::string>{"1-2.1", "1-2.9", "1-2.10"}));
}

// Each ending is one state and one column of the tally.
TEST_F(FleetTest, EndingsAreCountedOnce) {
  FleetModel model;
  Upgrade(model, "1-1", 0);
  Upgrade(model, "1-2", 0);
  Upgrade(model, "1-3", kez::cli::kExitFailed);
  model.Queue("1-4");
  model.Started("1-4");
  Feed(model, "1-4", InterruptedResult());
  EXPECT_EQ(model.Ended("1-4", kez::cli::kExitInterrupted, json::object()), PortState::Incomplete);
  model.Queue("1-5");
  model.NotStarted("1-5", "interrupted before it started");
  EXPECT_EQ(model.Find("1-1")->state, PortState::Upgraded);
  EXPECT_EQ(model.Find("1-3")->state, PortState::Failed);
  EXPECT_EQ(model.Find("1-5")->state, PortState::NotAttempted);
  EXPECT_EQ(kez::cli::TallyWords(model.Tally()),
            "2 upgraded, 1 failed, 1 left incomplete, 1 not attempted");
}

// The detail of a target cut off says what happened in the tool's words and
// how to recover, never the system's text for the failure.
TEST_F(FleetTest, AnInterruptedTargetIsToldByItsReasonAndRecovery) {
  kez::cli::JobReport job;
  job.port = "1-1";
  job.started = true;
  job.exitStatus = kez::cli::kExitInterrupted;
  std::string warning;
  job.TakeEvent(InterruptedResult(), warning);
  EXPECT_EQ(job.Detail(),
            "keyboard A: interrupted while writing; keyboard A was left without complete "
            "firmware: kez-iaptool upgrade --port 1-1; exit status 130");
  kez::cli::SetLanguage(kez::cli::Language::Chinese);
  EXPECT_EQ(job.Detail().find("Download"), std::string::npos) << job.Detail();
  EXPECT_NE(job.Detail().find("写入时已中断"), std::string::npos) << job.Detail();
}

// --watch: a port takes the next device only once it stayed empty for the
// settle time; a device back sooner is ignored, and said to be.
TEST_F(FleetTest, APortIsArmedAgainOnlyAfterTheSettleTime) {
  FleetModel model(/*watch=*/true, seconds(3));
  const auto t0 = FleetModel::Clock::time_point{} + seconds(100);
  std::vector<std::string> replugged;
  EXPECT_EQ(model.Seen({"2-1"}, t0, &replugged), (std::vector<std::string>{"2-1"}));
  model.Queue("2-1");
  model.Started("2-1");
  Feed(model, "2-1", Result(0));
  model.Ended("2-1", 0, json::object());
  // Still plugged in: waits to be unplugged.
  EXPECT_TRUE(model.Seen({"2-1"}, t0 + seconds(1), &replugged).empty());
  EXPECT_EQ(kez::cli::PortStateWords(*model.Find("2-1"), true, seconds(3)), "upgraded — unplug");
  // Unplugged and back within the settle time: ignored.
  EXPECT_TRUE(model.Seen({}, t0 + seconds(2), &replugged).empty());
  EXPECT_TRUE(model.Seen({"2-1"}, t0 + seconds(3), &replugged).empty());
  EXPECT_EQ(replugged, std::vector<std::string>{"2-1"});
  EXPECT_EQ(kez::cli::PortStateWords(*model.Find("2-1"), true, seconds(3)),
            "upgraded — ignored: replugged within 3 s");
  // Empty for the settle time: the next device there is taken.
  EXPECT_TRUE(model.Seen({}, t0 + seconds(4), &replugged).empty());
  EXPECT_EQ(model.NextSettle(), t0 + seconds(7));
  EXPECT_TRUE(model.Seen({}, t0 + seconds(7), &replugged).empty());
  EXPECT_TRUE(model.Armed("2-1"));
  EXPECT_EQ(model.Seen({"2-1"}, t0 + seconds(8), &replugged), (std::vector<std::string>{"2-1"}));
  EXPECT_EQ(replugged.size(), 1u);
}

// JSON: every child event with its port, each child's result as a
// device_result, the version once, the bench's own result last.
TEST_F(FleetTest, TheJsonStreamHasOneResultLast) {
  std::string out;
  kez::cli::JsonSink sink([&](const std::string& text) { out += text; });
  sink.ChildEvent("1-1", {{"event", "start"}, {"version", 2}});
  sink.ChildEvent("1-1", Result(0));
  sink.ChildEvent("1-2", {{"event", "start"}, {"version", 2}});
  sink.ChildEvent("1-2", Result(1));
  sink.Own({{"event", "result"}, {"devices", json::array()}, {"exit_status", 1}});
  std::istringstream lines(out);
  std::vector<json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].value("version", 0), 3);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_FALSE(events[i].contains("version"));
  EXPECT_EQ(events[1].value("event", ""), "device_result");
  EXPECT_EQ(events[3].value("port", ""), "1-2");
  EXPECT_EQ(events[3].value("event", ""), "device_result");
  EXPECT_EQ(events[4].value("event", ""), "result");
  EXPECT_FALSE(events[4].contains("port"));
}

// Off a terminal: a line when a device starts and per 10 % of its whole
// upgrade, and its ending once; --watch's ending carries the tally.
TEST_F(FleetTest, TheLogHasALinePerStateAndTenth) {
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "--watch" : "--all");
    std::string out;
    kez::cli::LogSink sink([&](const std::string& text) { out += text; },
                           [&](const std::string& text) { out += text; }, /*log=*/true,
                           /*quiet=*/false, watch, seconds(3));
    FleetModel model(watch);
    model.Queue("1-1");
    model.Started("1-1");
    for (const char* target : {"keyboard A", "keyboard B", "dongle"}) {
      Feed(model, "1-1", Begin(target, target[0] == 'd' ? 3 : target[9] == 'A' ? 1 : 2));
      for (int p = 0; p <= 100; ++p) {
        Feed(model, "1-1", Progress(target, p));
        sink.Show(model);
      }
    }
    Feed(model, "1-1", Result(0));
    kez::cli::WatchSummary::Ending ending;
    model.Ended("1-1", 0, json::object(), &ending);
    sink.AttemptEnded(model, "1-1", ending);
    sink.Show(model);
    std::vector<std::string> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 12u) << out;
    EXPECT_EQ(rows[0], "1-1: upgrading");
    EXPECT_EQ(rows[1], "1-1: upgrading, 10 % (keyboard A writing)");
    EXPECT_EQ(rows[10], "1-1: upgrading, 100 % (dongle writing)");
    EXPECT_EQ(rows[11], watch ? "1-1: upgraded; Tally: 1 upgraded, 0 failed, 0 left incomplete"
                              : "1-1: upgraded");
  }
}

// On a terminal of 40 columns: a line per port in natural order and the
// tally, each within the width, queued devices said to be queued.
TEST_F(FleetTest, TheScreenFitsItsWidth) {
  for (const auto language : {kez::cli::Language::English, kez::cli::Language::Chinese}) {
    kez::cli::SetLanguage(language);
    std::string out;
    kez::cli::ScreenSink sink([&](const std::string& text) { out += text; },
                              [&](const std::string& text) { out += text; }, [] { return 40; },
                              /*watch=*/false, seconds(3));
    FleetModel model;
    for (const char* port : {"1-1.10", "1-1.9", "1-1.2", "1-1.1"}) model.Queue(port);
    model.Started("1-1.10");
    Feed(model, "1-1.10", Begin("keyboard B", 2));
    Feed(model, "1-1.10", Progress("keyboard B", 40));
    Upgrade(model, "1-1.1", kez::cli::kExitOk);
    model.Started("1-1.2");
    Feed(model, "1-1.2", InterruptedResult());
    model.Ended("1-1.2", kez::cli::kExitInterrupted, json::object());
    sink.Show(model);
    sink.Note("A sentence for people, long enough to need more than forty columns of room.", false);
    kez::test::TerminalScreen screen(/*onlcr=*/true);  // as a terminal's output processing does
    screen.Feed(out);
    const auto rows = screen.Rows();
    ASSERT_EQ(rows.size(), 6u) << out;
    for (const auto& row : rows) {
      if (row.rfind("A sentence", 0) == 0) continue;  // written whole, as any text
      EXPECT_LT(kez::test::TerminalScreen::Columns(row), 40) << row;
      EXPECT_FALSE(row.ends_with(" ")) << row;
    }
    EXPECT_EQ(rows[1].rfind("1-1.1 ", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("1-1.2 ", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3].rfind("1-1.9 ", 0), 0u) << rows[3];
    EXPECT_EQ(rows[4].rfind("1-1.10", 0), 0u) << rows[4];
    if (language == kez::cli::Language::English) {
      EXPECT_NE(rows[1].find("upgraded"), std::string::npos) << rows[1];
      EXPECT_NE(rows[2].find("keyboard A left incomplete"), std::string::npos) << rows[2];
      EXPECT_NE(rows[3].find("queued"), std::string::npos) << rows[3];
      EXPECT_NE(rows[4].find("46 %"), std::string::npos) << rows[4];
      EXPECT_EQ(rows[5], "1 upgraded, 0 failed, 1 left incomplete");
    } else {
      EXPECT_NE(rows[1].find("已升级"), std::string::npos) << rows[1];
      EXPECT_NE(rows[3].find("排队中"), std::string::npos) << rows[3];
      EXPECT_EQ(rows[5].rfind("1 台已升级", 0), 0u) << rows[5];
      for (const char* english : {"upgraded", "queued", "Tally", "writing"}) {
        for (const auto& row : rows) EXPECT_EQ(row.find(english), std::string::npos) << row;
      }
    }
  }
}

// --watch on a terminal: an upgraded device is its port's line, said once;
// a failure's detail (its recovery command) is printed whole above the lines.
TEST_F(FleetTest, TheWatchScreenSaysEachEndingOnce) {
  std::string out;
  kez::cli::ScreenSink sink([&](const std::string& text) { out += text; },
                            [&](const std::string& text) { out += text; }, [] { return 60; },
                            /*watch=*/true, seconds(3));
  FleetModel model(/*watch=*/true);
  for (const char* port : {"2-1", "2-2"}) {
    model.Queue(port);
    model.Started(port);
    Feed(model, port, Begin("keyboard A", 1));
    sink.Show(model);
  }
  Feed(model, "2-1", Result(0));
  model.Ended("2-1", 0, json::object());
  sink.AttemptEnded(model, "2-1", {});
  Feed(model, "2-2", InterruptedResult());
  model.Ended("2-2", kez::cli::kExitFailed, json::object());
  sink.AttemptEnded(model, "2-2", {});
  sink.Close();
  kez::test::TerminalScreen screen(/*onlcr=*/true);
  screen.Feed(out);
  std::string all;
  for (const auto& row : screen.Rows()) all += row + "\n";
  std::size_t upgraded = 0;
  for (std::size_t at = 0; (at = all.find("upgraded —", at)) != std::string::npos; ++at) ++upgraded;
  EXPECT_EQ(upgraded, 1u) << all;
  EXPECT_NE(all.find("kez-iaptool upgrade --port 1-1"), std::string::npos) << all;
  EXPECT_EQ(all.find("2-1: upgraded"), std::string::npos) << all;
}

}  // namespace
