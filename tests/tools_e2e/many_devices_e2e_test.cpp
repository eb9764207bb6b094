// Several devices of one package on one virtual bus: choosing one by its port,
// refusing to guess, --all and --watch. kez-iaptool and iap-devsim run as
// processes, in real time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/devsim_fixture.h"
#include "support/event_stream.h"

namespace {

namespace fs = std::filesystem;
using kez::test::ReadBytes;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ManyDevicesE2eTest : public kez::test::DevsimTest {
 protected:
  void SetUp() override {
    DevsimTest::SetUp();
    // The dongle image is HEX text; the device holds what hex2bin makes of it.
    std::string out, err;
    ASSERT_EQ(
        Run({KEZ_IAPTOOL, "hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", (dir_ / "dongle.bin").string()},
            out, err),
        0)
        << err;
  }

  // A hub of `count` package devices at PORT.1 .. PORT.count; `extra` adds
  // simulator flags (faults). Frames go to frames-PORT.log, flash dumps to
  // flash/ when it stops.
  std::unique_ptr<kez::test::DevsimProcess> StartHub(const std::string& port, int count,
                                                     std::vector<std::string> extra = {},
                                                     std::string tag = "") {
    if (tag.empty()) tag = port;
    std::vector<std::string> args{"--package",    KEZ_RESOURCE_151_FILE,
                                  "--count",      std::to_string(count),
                                  "--port",       port,
                                  "--dump-flash", (dir_ / "flash").string(),
                                  "--log",        (dir_ / ("frames-" + tag + ".log")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartDevsim(args, "sim-" + tag);
  }

  std::vector<std::string> Env() const {
    return {"IAP_VHID_DIR=" + Bus().string(), "LC_ALL=C", "LANG=C", "IAP_PORT="};
  }

  std::optional<int> Run(const std::vector<std::string>& argv, std::string& out, std::string& err) {
    return DevsimTest::Run(argv, Env(), out, err, seconds(200));
  }
  std::optional<int> Tool(std::vector<std::string> args, std::string& out, std::string& err,
                          const std::string& iapPort = "") {
    const bool events = kez::test::IsUpgradeJsonRun(args);
    args.insert(args.begin(), KEZ_IAPTOOL);
    std::vector<std::string> env = Env();
    env.back() = "IAP_PORT=" + iapPort;
    const auto code = DevsimTest::Run(args, env, out, err, seconds(200));
    if (events) kez::test::ExpectValidEventStream(out, code.has_value());
    return code;
  }

  // The record file's lines, each parsed.
  std::vector<nlohmann::json> RecordLines(const fs::path& file) {
    std::vector<nlohmann::json> lines;
    std::istringstream text(kez::test::ReadText(file));
    for (std::string line; std::getline(text, line);) {
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
      EXPECT_TRUE(lines.back().is_object()) << line;
    }
    return lines;
  }

  // The device names that received frames, from one simulator's log.
  std::set<std::string> DevicesWithFrames(const std::string& tag) {
    std::set<std::string> names;
    for (const auto& frame : kez::test::ReadFrameLog(dir_ / ("frames-" + tag + ".log"))) {
      names.insert(frame.device);
    }
    return names;
  }

  // Every target of the sample package holds its image on this device.
  void ExpectUpgraded(const std::string& device) {
    SCOPED_TRACE(device);
    const std::pair<int, fs::path> images[] = {{1, dir_ / "dongle.bin"},
                                               {2, KEZ_SAMPLE_DIR "/keyboard_a.bin"},
                                               {3, KEZ_SAMPLE_DIR "/keyboard_b.bin"}};
    for (const auto& [selector, file] : images) {
      const auto flash =
          ReadBytes(dir_ / "flash" / (device + "." + std::to_string(selector) + ".bin"));
      const auto image = ReadBytes(file);
      ASSERT_FALSE(image.empty());
      ASSERT_GE(flash.size(), 0x1000 + image.size());
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x1000))
          << "selector " << selector;
    }
  }
};

TEST_F(ManyDevicesE2eTest, TwoDevicesWithoutAPortAreRefusedBeforeAnythingIsSent) {
  auto hub = StartHub("1-1", 2);
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade"}, out, err), 6) << out << err;
  EXPECT_NE(err.find("1-1.1"), std::string::npos) << err;
  EXPECT_NE(err.find("1-1.2"), std::string::npos) << err;
  EXPECT_NE(err.find("id 4b45:5a01"), std::string::npos) << err;
  // Choices that contradict each other are usage errors, refused before anything is sent.
  const std::vector<std::string> contradictions[] = {{"upgrade", "--all", "--port", "1-1.1"},
                                                     {"upgrade", "--all", "--watch"},
                                                     {"upgrade", "--settle", "2"}};
  for (const auto& args : contradictions) {
    const auto code = Tool(args, out, err);
    EXPECT_EQ(code, 2) << args[1] << " " << args[2];
  }
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  EXPECT_TRUE(DevicesWithFrames("1-1").empty());
}

TEST_F(ManyDevicesE2eTest, APortFlashesExactlyThatDevice) {
  auto hub = StartHub("1-1", 2);
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--port", "1-1.2"}, out, err), 0) << out << err;
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  EXPECT_EQ(DevicesWithFrames("1-1"), std::set<std::string>{"primary-1-1.2"});
  ExpectUpgraded("primary-1-1.2");
}

TEST_F(ManyDevicesE2eTest, ADeviceResettingIntoItsBootIdentifiersKeepsItsPortAndStaysChosen) {
  // Identified under the primary pair, each device resets and comes back
  // 300 ms later under the secondary one, at the same port.
  auto hub = StartHub("1-1", 2, {"--boot-on-identify", "300"});
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--port", "1-1.1"}, out, err), 0) << out << err;
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  EXPECT_EQ(DevicesWithFrames("1-1"), std::set<std::string>{"primary-1-1.1"});
  ExpectUpgraded("primary-1-1.1");
}

TEST_F(ManyDevicesE2eTest, AllUpgradesEveryDevice) {
  auto hub = StartHub("1-1", 4);
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--all"}, out, err), 0) << out << err;
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  for (int i = 1; i <= 4; ++i) {
    const std::string port = "1-1." + std::to_string(i);
    EXPECT_NE(out.find(port + "          upgraded"), std::string::npos) << out;
    ExpectUpgraded("primary-" + port);
  }
  // Off a terminal: a line per state change and per 10 % of each device,
  // and the tally last.
  std::vector<std::string> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    rows.push_back(line);
    EXPECT_FALSE(line.ends_with(" ")) << line;
  }
  EXPECT_LE(rows.size(), 4u * 12 + 8) << out;
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "4 upgraded, 0 failed, 0 left incomplete") << out;
}

// Chinese throughout, and a device waiting for a slot is queued, never "not
// attempted".
TEST_F(ManyDevicesE2eTest, AllSpeaksChineseAndShowsQueuedDevices) {
  auto hub = StartHub("1-1", 3);
  std::string out, err;
  EXPECT_EQ(Tool({"--lang", "zh", "upgrade", "--all", "--jobs", "2"}, out, err), 0) << out << err;
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  EXPECT_NE(out.find("1-1.3: 排队中"), std::string::npos) << out;
  EXPECT_NE(out.find("端口"), std::string::npos) << out;
  EXPECT_NE(out.find("已升级"), std::string::npos) << out;
  EXPECT_NE(out.find("3 台已升级，0 台失败，0 台未完成"), std::string::npos) << out;
  for (const char* english :
       {"not attempted", "queued", "upgrading", "upgraded", "PORT", "writing", "Tally"}) {
    EXPECT_EQ(out.find(english), std::string::npos) << english << "\n" << out;
  }
}

// --quiet: the table of results and the tally, nothing of the progress before them.
TEST_F(ManyDevicesE2eTest, AllQuietPrintsOnlyTheResults) {
  auto hub = StartHub("1-1", 2);
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--all", "--quiet"}, out, err), 0) << out << err;
  EXPECT_EQ(err, "");
  std::istringstream lines(out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u) << out;
  EXPECT_EQ(rows[0].rfind("PORT", 0), 0u) << out;
  EXPECT_EQ(rows[1].rfind("1-1.1          upgraded", 0), 0u) << out;
  EXPECT_EQ(rows[2].rfind("1-1.2          upgraded", 0), 0u) << out;
  EXPECT_EQ(rows[3], "2 upgraded, 0 failed, 0 left incomplete") << out;
}

TEST_F(ManyDevicesE2eTest, OneFailingDeviceLeavesTheOthersUpgradedAndIsNamed) {
  auto good = StartHub("1-1", 3);
  // The third program frame is refused: this one fails after its erase.
  auto bad = StartHub("1-2", 1, {"--refuse-block", "3"});
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--all", "--json", "--jobs", "2"}, out, err), 1) << out << err;
  ASSERT_EQ(good->Stop(seconds(10)), 0);
  ASSERT_EQ(bad->Stop(seconds(10)), 0);
  for (int i = 1; i <= 3; ++i) ExpectUpgraded("primary-1-1." + std::to_string(i));
  // The table (stderr beside JSON) and the final event name the failed port.
  EXPECT_NE(err.find("1-2.1          failed"), std::string::npos) << err;
  std::istringstream lines(out);
  std::string lastLine;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) lastLine = line;
  }
  const auto result = nlohmann::json::parse(lastLine, nullptr, false);
  ASSERT_TRUE(result.is_object()) << out;
  EXPECT_EQ(result.value("event", ""), "result");
  EXPECT_EQ(result.value("exit_status", -1), 1);
  std::map<std::string, std::string> statuses;
  for (const auto& d : result.at("devices")) statuses[d.value("port", "")] = d.value("status", "");
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"1-1.1", "upgraded"},
                                                          {"1-1.2", "upgraded"},
                                                          {"1-1.3", "upgraded"},
                                                          {"1-2.1", "failed"}}));
  // Every child's events came through, each with its port.
  std::set<std::string> portsSeen;
  std::istringstream events(out);
  for (std::string line; std::getline(events, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    if (event.contains("port")) portsSeen.insert(event["port"].get<std::string>());
  }
  EXPECT_EQ(portsSeen, (std::set<std::string>{"1-1.1", "1-1.2", "1-1.3", "1-2.1"}));
}

TEST_F(ManyDevicesE2eTest, ASignalReachesEveryChildAndEachStopsAfterItsTarget) {
  // Slow replies keep both devices in keyboard A long enough to interrupt.
  auto hub = StartHub("1-1", 2, {"--late-ms", "4"});
  // The events say exactly when each writes keyboard A (the people's lines
  // go to stderr beside them).
  kez::test::Process all({KEZ_IAPTOOL, "upgrade", "--all", "--json"}, Env(), dir_ / "all.out",
                         dir_ / "all.err");
  for (const char* port : {"1-1.1", "1-1.2"}) {
    ASSERT_TRUE(all.WaitForOutput(
        std::string(R"("phase":"writing","port":")") + port + R"(","target":"keyboard A")",
        seconds(60)))
        << all.Out() << all.Err();
  }
  all.Signal(SIGINT);
  EXPECT_EQ(all.Wait(seconds(120)), 130) << all.Out() << all.Err();
  kez::test::ExpectValidEventStream(all.Out());
  EXPECT_NE(all.Err().find("1-1.1          interrupted"), std::string::npos) << all.Err();
  EXPECT_NE(all.Err().find("1-1.2          interrupted"), std::string::npos) << all.Err();
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  // Each finished the target it was writing and erased nothing after it.
  for (const char* device : {"primary-1-1.1", "primary-1-1.2"}) {
    SCOPED_TRACE(device);
    const auto image = ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin");
    const auto flash = ReadBytes(dir_ / "flash" / (std::string(device) + ".2.bin"));
    ASSERT_GE(flash.size(), 0x1000 + image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x1000));
    const auto dongle = ReadBytes(dir_ / "flash" / (std::string(device) + ".1.bin"));
    const auto blank = ReadBytes(dir_ / "dongle.bin");
    ASSERT_GE(dongle.size(), 0x1000 + blank.size());
    EXPECT_FALSE(std::equal(blank.begin(), blank.end(), dongle.begin() + 0x1000));
  }
}

TEST_F(ManyDevicesE2eTest, WatchUpgradesEachDeviceOnceAsItIsPluggedIn) {
  kez::test::Process watch({KEZ_IAPTOOL, "upgrade", "--watch", "--settle", "5"}, Env(),
                           dir_ / "watch.out", dir_ / "watch.err");
  ASSERT_TRUE(watch.WaitForOutput("Waiting for devices", seconds(10))) << watch.Err();

  auto first = StartHub("2-1", 1);
  ASSERT_TRUE(watch.WaitForOutput("2-1.1: upgraded", seconds(120))) << watch.Out() << watch.Err();
  // It drops off and comes back at once, as after a reset: not upgraded again.
  ASSERT_EQ(first->Stop(seconds(10)), 0);
  ExpectUpgraded("primary-2-1.1");
  fs::remove_all(dir_ / "flash");
  std::this_thread::sleep_for(milliseconds(500));  // seen gone, well within the settle time
  auto back = StartHub("2-1", 1, {}, "2-1-back");
  // Said, not silently ignored.
  EXPECT_TRUE(watch.WaitForOutput("2-1.1: ignored: replugged within 5 s", seconds(30)))
      << watch.Out();

  auto second = StartHub("2-2", 1);
  ASSERT_TRUE(watch.WaitForOutput("2-2.1: upgraded", seconds(120))) << watch.Out() << watch.Err();
  std::this_thread::sleep_for(seconds(1));  // longer than it takes to notice a device
  ASSERT_EQ(second->Stop(seconds(10)), 0);
  ExpectUpgraded("primary-2-2.1");

  // A signal ends the watch with the tally.
  EXPECT_EQ(watch.Stop(seconds(20)), 130) << watch.Out() << watch.Err();
  EXPECT_NE(watch.Out().find("Tally: 2 upgraded, 0 failed"), std::string::npos) << watch.Out();
  // Each ending once.
  const std::string out = watch.Out();
  EXPECT_EQ(out.find("2-1.1: upgraded"), out.rfind("2-1.1: upgraded")) << out;
  ASSERT_EQ(back->Stop(seconds(10)), 0);
  EXPECT_TRUE(DevicesWithFrames("2-1-back").empty())
      << "the device that came back was upgraded again";
}

// Too few descriptors for a child per device: --all waits for a running one
// to end instead of giving the others up, and says so once. The limit is set
// by the shell before it runs the tool, as `ulimit -n` does for a user; 13
// leaves room for one child at a time beside the coordinator's own.
TEST_F(ManyDevicesE2eTest, AllWaitsForAFreeSlotUnderADescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime keeps descriptors of its own in every process, so
  // a limit sized for the tool no longer measures the tool.
  GTEST_SKIP() << "descriptor limits are not the tool's own under the address sanitizer";
#endif
  auto hub = StartHub("1-1", 4);
  std::string out, err;
  const auto code = DevsimTest::Run(
      {"/bin/sh", "-c", "ulimit -n 13 && exec \"$0\" \"$@\"", KEZ_IAPTOOL, "upgrade", "--all"},
      Env(), out, err, seconds(400));
  EXPECT_EQ(code, 0) << out << err;
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  for (int i = 1; i <= 4; ++i) ExpectUpgraded("primary-1-1." + std::to_string(i));
  std::size_t said = 0;
  for (std::size_t at = 0;
       (at = out.find("Waiting for a free slot: too many open files", at)) != std::string::npos;
       ++at) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << out;
}

// A record file over the file size limit: the writes past it fail with
// words, and no process dies of the limit, so every device is upgraded and
// a device plugged in afterwards under --watch still is.
TEST_F(ManyDevicesE2eTest, AFileSizeLimitEndsNoUpgrade) {
  const fs::path record = dir_ / "full.jsonl";
  {
    std::ofstream fill(record);
    fill << std::string(2047, 'x') << "\n";  // beyond the 1 KiB limit below
  }
  kez::test::Process watch(
      {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", KEZ_IAPTOOL, "upgrade", "--watch",
       "--quiet", "--settle", "5", "--record", record.string()},
      Env(), dir_ / "watch.out", dir_ / "watch.err");
  // --quiet says nothing until a result; a device present at the start is
  // upgraded as one plugged in later.
  auto first = StartHub("4-1", 1);
  ASSERT_TRUE(watch.WaitForOutput("4-1.1: upgraded", seconds(120))) << watch.Out() << watch.Err();
  auto second = StartHub("4-2", 1);
  ASSERT_TRUE(watch.WaitForOutput("4-2.1: upgraded", seconds(120))) << watch.Out() << watch.Err();
  EXPECT_EQ(watch.Stop(seconds(20)), 130) << watch.Out() << watch.Err();
  EXPECT_NE(watch.Out().find("Tally: 2 upgraded, 0 failed"), std::string::npos) << watch.Out();
  ASSERT_EQ(first->Stop(seconds(10)), 0);
  ASSERT_EQ(second->Stop(seconds(10)), 0);
  ExpectUpgraded("primary-4-1.1");
  ExpectUpgraded("primary-4-2.1");
  EXPECT_EQ(fs::file_size(record), 2048u);
  // Each child's lost record line reaches the bench's screen, with its port.
  for (const char* port : {"4-1.1", "4-2.1"}) {
    EXPECT_NE(watch.Err().find(std::string(port) + ": warning: "), std::string::npos)
        << port << "\n"
        << watch.Err();
  }
}

// A device that went away mid-upgrade and comes back at another port is one
// device in the tally, with its latest outcome, and the screen says where
// its upgrade went on.
TEST_F(ManyDevicesE2eTest, WatchCountsADeviceReturningAtAnotherPortOnce) {
  kez::test::Process watch({KEZ_IAPTOOL, "upgrade", "--watch", "--settle", "5", "--json"}, Env(),
                           dir_ / "watch.out", dir_ / "watch.err");
  ASSERT_TRUE(watch.WaitForError("Waiting for devices", seconds(10))) << watch.Err();
  // It drops off the bus after 40 frames, during its upgrade ...
  auto gone = StartHub("5-1", 1, {"--vanish-after", "40"});
  // It left keyboard A incomplete: counted as such, not as a plain failure.
  ASSERT_TRUE(watch.WaitForError("Tally: 0 upgraded, 0 failed, 1 left incomplete", seconds(120)))
      << watch.Out() << watch.Err();
  // ... and comes back at another port.
  auto back = StartHub("5-2", 1);
  ASSERT_TRUE(watch.WaitForError("5-2.1: upgraded", seconds(120))) << watch.Out() << watch.Err();
  EXPECT_NE(watch.Err().find("5-1.1: went away; continued at 5-2.1"), std::string::npos)
      << watch.Err();
  EXPECT_EQ(watch.Stop(seconds(20)), 130) << watch.Out() << watch.Err();
  EXPECT_NE(watch.Err().find("Tally: 1 upgraded, 0 failed"), std::string::npos) << watch.Err();
  ASSERT_EQ(gone->Stop(seconds(10)), 0);
  ASSERT_EQ(back->Stop(seconds(10)), 0);
  ExpectUpgraded("primary-5-2.1");

  // The stream holds to the schema, with one result, last.
  kez::test::ExpectValidEventStream(watch.Out());
  // The result has each port's latest outcome; the earlier one names where
  // its device went on.
  std::istringstream lines(watch.Out());
  nlohmann::json result;
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.value("event", "") == "result") result = event;
  }
  ASSERT_TRUE(result.is_object()) << watch.Out();
  EXPECT_EQ(result.value("upgraded", -1), 1);
  EXPECT_EQ(result.value("failed", -1), 0);
  std::map<std::string, nlohmann::json> byPort;
  for (const auto& d : result["devices"]) byPort[d.value("port", "")] = d;
  ASSERT_EQ(byPort.size(), 2u) << result;
  EXPECT_EQ(byPort["5-1.1"].value("moved_to", ""), "5-2.1") << result;
  EXPECT_EQ(byPort["5-2.1"].value("continues", ""), "5-1.1") << result;
  EXPECT_EQ(byPort["5-2.1"].value("status", ""), "upgraded") << result;
}

// One device choice for every command that talks to a device: info and
// upgrade alike take --port or IAP_PORT, refuse to guess among several, and
// refuse a port where nothing is plugged in before anything is sent.
struct ChoiceRow {
  const char* name;
  std::vector<std::string> args;
  const char* iapPort;
  int exitStatus;
  const char* reason;             // the JSON's reason; "" when it goes on
  std::vector<std::string> said;  // on stderr
  const char* talkedTo;           // the device that got frames; "" for none
};

TEST_F(ManyDevicesE2eTest, DeviceChoiceTable) {
  const ChoiceRow rows[] = {
      {"info, two devices, no choice",
       {"info"},
       "",
       6,
       "ambiguous",
       {"2 devices of this package", "--port", "port 1-1.1", "port 1-1.2", "id 4b45:5a01"},
       ""},
      {"info --port", {"info", "--port", "1-1.2"}, "", 0, "", {}, "primary-1-1.2"},
      {"info IAP_PORT", {"info"}, "1-1.2", 0, "", {}, "primary-1-1.2"},
      {"info --port missing",
       {"info", "--port", "1-1.9"},
       "",
       3,
       "no such port",
       {"nothing is plugged in at port 1-1.9", "1-1.1, 1-1.2"},
       ""},
      {"info IAP_PORT missing",
       {"info"},
       "1-1.9",
       3,
       "no such port",
       {"port 1-1.9", "1-1.1, 1-1.2"},
       ""},
      {"upgrade, two devices, no choice",
       {"upgrade"},
       "",
       6,
       "ambiguous",
       {"2 devices of this package", "--all", "port 1-1.1", "port 1-1.2"},
       ""},
      {"upgrade --port missing",
       {"upgrade", "--port", "1-1.9"},
       "",
       3,
       "no such port",
       {"nothing is plugged in at port 1-1.9", "1-1.1, 1-1.2"},
       ""},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "frames-1-1.log");
    auto hub = StartHub("1-1", 2);
    const fs::path trace = dir_ / "trace.log";
    fs::remove(trace);
    std::vector<std::string> args{"--trace", trace.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back("--json");
    std::string out, err;
    EXPECT_EQ(Tool(args, out, err, row.iapPort), row.exitStatus) << out << err;
    for (const std::string& words : row.said)
      EXPECT_NE(err.find(words), std::string::npos) << words << "\n" << err;

    // The JSON: info's one document, the upgrade's events.
    nlohmann::json listed;
    std::string reason;
    std::string reportedPath;
    if (row.args[0] == "info") {
      const auto doc = nlohmann::json::parse(out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << out;
      EXPECT_EQ(doc.value("exit_status", -1), row.exitStatus) << out;
      if (doc.contains("reason")) {
        reason = doc.value("reason", "");
        EXPECT_FALSE(doc.value("message", "").empty());
        listed = doc["devices"];
      }
      if (*row.talkedTo != '\0') {
        // What info reports is the device it talked to.
        ASSERT_TRUE(doc["device"].is_object()) << out;
        EXPECT_EQ(doc["device"].value("port", ""), "1-1.2") << out;
        EXPECT_EQ(doc["device"].value("vendor_id", ""), "0x4b45");
        reportedPath = doc["device"].value("path", "");
      }
    } else {
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        if (event.value("event", "") == "devices") {
          reason = event.value("reason", "");
          listed = event["devices"];
        }
        if (event.value("event", "") == "result") {
          EXPECT_EQ(event.value("exit_status", -1), row.exitStatus);
        }
      }
    }
    EXPECT_EQ(reason, row.reason) << out;
    if (*row.reason != '\0') {
      // The devices to choose from, with their identifiers and product.
      ASSERT_TRUE(listed.is_array()) << out;
      std::set<std::string> ports;
      for (const auto& d : listed) {
        ports.insert(d.value("port", ""));
        EXPECT_EQ(d.value("vendor_id", ""), "0x4b45") << d;
        EXPECT_TRUE(d.contains("product")) << d;
      }
      EXPECT_EQ(ports, (std::set<std::string>{"1-1.1", "1-1.2"}));
    }

    ASSERT_EQ(hub->Stop(seconds(10)), 0);
    const std::set<std::string> talked = DevicesWithFrames("1-1");
    if (*row.talkedTo == '\0') {
      EXPECT_TRUE(talked.empty()) << "frames were sent";
      // Refused before anything was sent: the trace holds no frame either.
      EXPECT_EQ(kez::test::ReadText(trace).find("send"), std::string::npos)
          << kez::test::ReadText(trace);
    } else {
      EXPECT_EQ(talked, std::set<std::string>{row.talkedTo});
      // Every frame of the trace went to the interface info reported.
      std::istringstream lines(kez::test::ReadText(trace));
      int sent = 0;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string time, direction, status, link;
        fields >> time >> direction >> status >> link;
        if (direction != "send") continue;
        ++sent;
        EXPECT_EQ(link, reportedPath) << line;
      }
      EXPECT_GT(sent, 0);
    }
  }
}

// A mistyped bus directory: list says which variable and which folder, with
// a documented exit status, and list --json still prints a document.
TEST_F(ManyDevicesE2eTest, ListOnAMissingBusSaysSo) {
  const std::string missing = (dir_ / "no-such-bus").string();
  for (bool json : {false, true}) {
    std::vector<std::string> argv{KEZ_IAPTOOL, "list"};
    if (json) argv.push_back("--json");
    std::string out, err;
    EXPECT_EQ(DevsimTest::Run(argv, {"IAP_VHID_DIR=" + missing, "LC_ALL=C", "LANG=C", "IAP_PORT="},
                              out, err, seconds(60)),
              3)
        << out << err;
    EXPECT_NE(err.find("IAP_VHID_DIR"), std::string::npos) << err;
    EXPECT_NE(err.find(missing), std::string::npos) << err;
    if (json) {
      const auto doc = nlohmann::json::parse(out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << out;
      EXPECT_EQ(doc["interfaces"], nlohmann::json::array());
      EXPECT_EQ(doc.value("reason", ""), "no bus");
      EXPECT_NE(doc.value("message", "").find(missing), std::string::npos) << out;
    }
  }
}

// A mistyped bus directory under --all and --watch is said as for a single
// upgrade: "no bus", exit 3, a result on --json; without it the error is on
// stderr and stdout has only the firmware line.
TEST_F(ManyDevicesE2eTest, AllAndWatchOnAMissingBusSaySo) {
  const std::string missing = (dir_ / "no-such-bus").string();
  for (const char* mode : {"--all", "--watch"}) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (json ? " --json" : ""));
      std::vector<std::string> argv{KEZ_IAPTOOL, "upgrade", mode};
      if (json) argv.push_back("--json");
      std::string out, err;
      EXPECT_EQ(
          DevsimTest::Run(argv, {"IAP_VHID_DIR=" + missing, "LC_ALL=C", "LANG=C", "IAP_PORT="}, out,
                          err, seconds(60)),
          3)
          << out << err;
      EXPECT_NE(err.find(missing), std::string::npos) << err;
      if (!json) {
        // Only the line that names the firmware the bench would have flashed.
        EXPECT_EQ(out.rfind("firmware: ", 0), 0u) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        continue;
      }
      kez::test::ExpectValidEventStream(out);
      const auto result =
          nlohmann::json::parse(out.substr(out.rfind('\n', out.size() - 2) + 1), nullptr, false);
      EXPECT_EQ(result.value("reason", ""), "no bus") << out;
      EXPECT_EQ(result.value("exit_status", 0), 3) << out;
    }
  }
}

// --watch with one slot: the second device is queued until the first is
// done, and said to be, never "upgrading" before it is.
TEST_F(ManyDevicesE2eTest, WatchWithOneSlotQueuesTheSecondDevice) {
  kez::test::Process watch({KEZ_IAPTOOL, "upgrade", "--watch", "--jobs", "1"}, Env(),
                           dir_ / "watch.out", dir_ / "watch.err");
  ASSERT_TRUE(watch.WaitForOutput("Waiting for devices", seconds(10))) << watch.Err();
  auto hub = StartHub("6-1", 2);
  ASSERT_TRUE(watch.WaitForOutput("6-1.1: upgraded", seconds(120))) << watch.Out();
  ASSERT_TRUE(watch.WaitForOutput("6-1.2: upgraded", seconds(120))) << watch.Out();
  EXPECT_EQ(watch.Stop(seconds(20)), 130) << watch.Out() << watch.Err();
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  const std::string out = watch.Out();
  const bool oneFirst = out.find("6-1.1: upgrading") < out.find("6-1.2: upgrading");
  const std::string first = oneFirst ? "6-1.1" : "6-1.2";
  const std::string second = oneFirst ? "6-1.2" : "6-1.1";
  const std::size_t queued = out.find(second + ": queued");
  ASSERT_NE(queued, std::string::npos) << out;
  EXPECT_LT(queued, out.find(second + ": upgrading")) << out;
  EXPECT_GT(out.find(second + ": upgrading"), out.find(first + ": upgraded")) << out;
  EXPECT_EQ(out.find("plugged in, upgrading"), std::string::npos) << out;
}

// --record: one line per device attempt, from each device's own process,
// appended to the same file by several runs.
TEST_F(ManyDevicesE2eTest, RecordKeepsALinePerDeviceAttempt) {
  auto hub = StartHub("1-1", 2, {"--product", "KEZ Board"});
  const fs::path record = dir_ / "bench.jsonl";
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--all", "--record", record.string()}, out, err), 0) << out << err;
  std::vector<nlohmann::json> lines = RecordLines(record);
  ASSERT_EQ(lines.size(), 2u) << kez::test::ReadText(record);
  std::set<std::string> ports;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.dump());
    ports.insert(line.value("port", ""));
    EXPECT_EQ(line.value("exit_status", -1), 0);
    EXPECT_EQ(line.value("vendor_id", 0), 0x4B45);
    EXPECT_EQ(line.value("product_id", 0), 0x5A01);
    EXPECT_EQ(line.value("product", ""), "KEZ Board");
    EXPECT_EQ(line.value("package_sha256", "").size(), 64u);
    EXPECT_TRUE(line.contains("signed"));
    const std::string time = line.value("time", "");
    EXPECT_TRUE(time.size() == 24 && time[4] == '-' && time[10] == 'T' && time.back() == 'Z')
        << time;
    EXPECT_GT(line.value("duration_s", 0.0), 0.0);
    ASSERT_EQ(line["targets"].size(), 3u);
    for (const auto& t : line["targets"]) EXPECT_EQ(t.value("status", ""), "upgraded");
  }
  EXPECT_EQ(ports, (std::set<std::string>{"1-1.1", "1-1.2"}));
  EXPECT_EQ(lines[0]["package_sha256"], lines[1]["package_sha256"]);

  // A single upgrade appends its own line; a refused one says why.
  EXPECT_EQ(Tool({"upgrade", "--port", "1-1.2", "--record", record.string()}, out, err), 0)
      << out << err;
  EXPECT_EQ(Tool({"upgrade", "--record", record.string()}, out, err), 6) << out << err;
  lines = RecordLines(record);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].value("port", ""), "1-1.2");
  EXPECT_EQ(lines[2].value("exit_status", -1), 0);
  EXPECT_TRUE(lines[3]["port"].is_null());
  EXPECT_EQ(lines[3].value("exit_status", -1), 6);

  // A record that cannot be kept stops the run before anything is sent; a
  // kernel file looks regular but takes no line.
  fs::create_symlink(record, dir_ / "link.jsonl");
  for (const fs::path& bad :
       {dir_ / "link.jsonl", dir_ / "no-folder" / "r.jsonl", dir_, fs::path("/proc/version")}) {
    EXPECT_EQ(Tool({"upgrade", "--port", "1-1.1", "--json", "--record", bad.string()}, out, err), 2)
        << bad << out << err;
    EXPECT_NE(err.find("--record"), std::string::npos) << err;
    EXPECT_NE(out.find(R"("reason":"file")"), std::string::npos) << out;
  }
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  EXPECT_EQ(RecordLines(record).size(), 4u);
  ExpectUpgraded("primary-1-1.1");
}

// Another user holding the record's lock loses the attempt's line: the run
// waits a bounded time, says so, and its exit status says so, for one device
// and for --all; the devices are upgraded all the same.
TEST_F(ManyDevicesE2eTest, AHeldRecordLockLosesTheLineAndTheExitStatusSaysSo) {
  auto hub = StartHub("1-1", 2);
  const fs::path record = dir_ / "held.jsonl";
  std::ofstream(record) << "";
  const int holder = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--port", "1-1.1", "--json", "--record", record.string()}, out, err),
            8)
      << out << err;
  // The last line of the stream.
  const std::size_t last = out.rfind('\n', out.size() - 2);
  const auto result =
      nlohmann::json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  EXPECT_EQ(result.value("record", ""), "lost") << out;
  EXPECT_EQ(result.value("exit_status", -1), 8) << out;
  EXPECT_EQ(result.value("reason", ""), "file") << out;
  EXPECT_NE(err.find("this attempt was not recorded: another process held its lock for more "
                     "than 5 s"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find(R"("what":"record")"), std::string::npos) << out;

  EXPECT_EQ(Tool({"upgrade", "--all", "--record", record.string()}, out, err), 8) << out << err;
  EXPECT_EQ(kez::test::ReadText(record), "");

  ::flock(holder, LOCK_UN);
  ::close(holder);
  EXPECT_EQ(Tool({"upgrade", "--port", "1-1.2", "--json", "--record", record.string()}, out, err),
            0)
      << out << err;
  EXPECT_NE(out.find(R"("record":"written")"), std::string::npos) << out;
  EXPECT_EQ(RecordLines(record).size(), 1u);
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  ExpectUpgraded("primary-1-1.1");
  ExpectUpgraded("primary-1-1.2");
}

// A child that dies without its result is recorded by the coordinator.
TEST_F(ManyDevicesE2eTest, RecordNamesADeviceWhoseProcessDiedWithoutAResult) {
  auto hub = StartHub("1-1", 2, {"--late-ms", "4"});
  const fs::path record = dir_ / "bench.jsonl";
  kez::test::Process all({KEZ_IAPTOOL, "upgrade", "--all", "--record", record.string()}, Env(),
                         dir_ / "all.out", dir_ / "all.err");
  ASSERT_TRUE(all.WaitForOutput("(keyboard A writing)", seconds(60))) << all.Out() << all.Err();
  // The child upgrading 1-1.2, found by its command line: its port and this
  // test's own record file (other tests run at the same time).
  long victim = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = kez::test::ReadText(entry.path() / "cmdline");
    if (cmdline.find(std::string("--port") + '\0' + "1-1.2" + '\0') != std::string::npos &&
        cmdline.find(std::string("--record") + '\0' + record.string() + '\0') !=
            std::string::npos) {
      victim = std::stol(entry.path().filename().string());
    }
  }
  ASSERT_GT(victim, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(victim), SIGKILL), 0);
  EXPECT_EQ(all.Wait(seconds(200)), 1) << all.Out() << all.Err();
  ASSERT_EQ(hub->Stop(seconds(10)), 0);
  std::map<std::string, nlohmann::json> byPort;
  for (const auto& line : RecordLines(record)) byPort[line.value("port", "")] = line;
  ASSERT_EQ(byPort.size(), 2u) << kez::test::ReadText(record);
  EXPECT_EQ(byPort["1-1.1"].value("exit_status", -1), 0);
  const auto& lost = byPort["1-1.2"];
  EXPECT_EQ(lost.value("exit_status", -1), 128 + SIGKILL) << lost;
  EXPECT_EQ(lost.value("ended", ""), "without a result") << lost;
  EXPECT_EQ(lost.value("vendor_id", 0), 0x4B45) << lost;
  ASSERT_EQ(lost["targets"].size(), 1u) << lost;
  EXPECT_EQ(lost["targets"][0].value("target", ""), "keyboard A");
}

}  // namespace
