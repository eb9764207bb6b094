// Several devices of one package on one virtual bus: choosing one by its port,
// refusing to guess, --all and --watch. kez-iaptool and iap-devsim run as
// processes, in real time.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
    ASSERT_EQ(Run({KEZ_IAPTOOL, "hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", (dir_ / "dongle.bin").string()},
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
    std::vector<std::string> args{"--package", KEZ_RESOURCE_151_FILE, "--count", std::to_string(count),
                                  "--port", port, "--dump-flash", (dir_ / "flash").string(), "--log",
                                  (dir_ / ("frames-" + tag + ".log")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartDevsim(args, "sim-" + tag);
  }

  std::vector<std::string> Env() const {
    return {"IAP_VHID_DIR=" + Bus().string(), "LC_ALL=C", "LANG=C", "IAP_PORT="};
  }

  std::optional<int> Run(const std::vector<std::string>& argv, std::string& out, std::string& err) {
    return DevsimTest::Run(argv, Env(), out, err, seconds(200));
  }
  std::optional<int> Tool(std::vector<std::string> args, std::string& out, std::string& err) {
    const bool events = kez::test::IsUpgradeJsonRun(args);
    args.insert(args.begin(), KEZ_IAPTOOL);
    const auto code = Run(args, out, err);
    if (events) kez::test::ExpectValidEventStream(out, code.has_value());
    return code;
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
      const auto flash = ReadBytes(dir_ / "flash" / (device + "." + std::to_string(selector) + ".bin"));
      const auto image = ReadBytes(file);
      ASSERT_FALSE(image.empty());
      ASSERT_GE(flash.size(), 0x1000 + image.size());
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x1000)) << "selector " << selector;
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
  const std::vector<std::string> contradictions[] = {
      {"upgrade", "--all", "--port", "1-1.1"}, {"upgrade", "--all", "--watch"}, {"upgrade", "--settle", "2"}};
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
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"1-1.1", "upgraded"}, {"1-1.2", "upgraded"}, {"1-1.3", "upgraded"}, {"1-2.1", "failed"}}));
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
  kez::test::Process all({KEZ_IAPTOOL, "upgrade", "--all"}, Env(), dir_ / "all.out", dir_ / "all.err");
  ASSERT_TRUE(all.WaitForOutput("keyboard A  writing", seconds(60))) << all.Out() << all.Err();
  all.Signal(SIGINT);
  EXPECT_EQ(all.Wait(seconds(120)), 130) << all.Out() << all.Err();
  EXPECT_NE(all.Out().find("1-1.1          interrupted"), std::string::npos) << all.Out();
  EXPECT_NE(all.Out().find("1-1.2          interrupted"), std::string::npos) << all.Out();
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
  auto back = StartHub("2-1", 1, {}, "2-1-back");

  auto second = StartHub("2-2", 1);
  ASSERT_TRUE(watch.WaitForOutput("2-2.1: upgraded", seconds(120))) << watch.Out() << watch.Err();
  std::this_thread::sleep_for(seconds(1));  // longer than it takes to notice a device
  ASSERT_EQ(second->Stop(seconds(10)), 0);
  ExpectUpgraded("primary-2-2.1");

  // A signal ends the watch with the tally.
  EXPECT_EQ(watch.Stop(seconds(20)), 130) << watch.Out() << watch.Err();
  EXPECT_NE(watch.Out().find("Tally: 2 upgraded, 0 failed"), std::string::npos) << watch.Out();
  ASSERT_EQ(back->Stop(seconds(10)), 0);
  EXPECT_TRUE(DevicesWithFrames("2-1-back").empty()) << "the device that came back was upgraded again";
}

}  // namespace
