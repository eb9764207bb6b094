// kez-iaptool info, list --json and --trace against iap-devsim running as its
// own process: what the tool reports of a device, what it sends, and the
// frame trace checked against the simulator's own frame log.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/devsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

class DeviceInfoE2eTest : public kez::test::DevsimTest {
 protected:
  // The package's primary device; `extra` adds simulator options.
  std::unique_ptr<kez::test::DevsimProcess> StartDevice(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--package", KEZ_RESOURCE_151_FILE,         "--pair", "primary",
                                  "--log",     (dir_ / "frames.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartDevsim(args);
  }

  std::optional<int> Tool(std::vector<std::string> args, std::string& out, std::string& err,
                          std::vector<std::string> env = {}) {
    args.insert(args.begin(), KEZ_IAPTOOL);
    env.push_back("IAP_VHID_DIR=" + Bus().string());
    env.push_back("LC_ALL=C");
    return Run(args, env, out, err, seconds(150));
  }

  // The hex bytes of every frame the simulator received, in order.
  std::vector<std::string> LoggedFrames() {
    std::vector<std::string> frames;
    for (const auto& frame : kez::test::ReadFrameLog(dir_ / "frames.log"))
      frames.push_back(frame.bytes);
    return frames;
  }
};

TEST_F(DeviceInfoE2eTest, InfoReportsTheDeviceAndChangesNothing) {
  auto sim = StartDevice({"--product", "KEZ Board\x1b[2J", "--ident", "0x2C", "--info-long",
                          "0x01020304", "--info-short", "0x0506", "--chip-code1", "0x07"});
  std::string out, err;
  ASSERT_EQ(Tool({"info", "--json"}, out, err), 0) << out << err;
  const json doc = json::parse(out);
  EXPECT_EQ(doc["package"]["primary"], json({{"vendor_id", "0x4b45"}, {"product_id", "0x5a01"}}));
  EXPECT_EQ(doc["exit_status"], 0);
  const json& device = doc["device"];
  EXPECT_EQ(device["vendor_id"], "0x4b45");
  EXPECT_EQ(device["product_id"], "0x5a01");
  EXPECT_EQ(device["pair"], "primary");
  EXPECT_EQ(device["interface"], 4);
  EXPECT_EQ(device["input_report_length"], 65);
  // Terminal control never reaches the output.
  EXPECT_EQ(device["product"], "KEZ Board?[2J");
  EXPECT_TRUE(device["path"].get<std::string>().find("mi_04") != std::string::npos);
  EXPECT_TRUE(device.contains("port"));
  ASSERT_EQ(doc["selectors"].size(), 3u);
  for (const json& s : doc["selectors"]) {
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(s["identification"], 0x2C);
    EXPECT_EQ(s["info"]["info_long"], 0x01020304);
    EXPECT_EQ(s["info"]["info_short"], 0x0506);
    EXPECT_EQ(s["info"]["chip_code"], json({0x25, 0x07}));
    EXPECT_TRUE(s["reason"].is_null());
    EXPECT_TRUE(s["message"].is_null());
  }

  // The human form says the same.
  ASSERT_EQ(Tool({"info"}, out, err), 0) << err;
  EXPECT_NE(out.find("product   \"KEZ Board?[2J\""), std::string::npos) << out;
  EXPECT_NE(out.find("selector 2 (keyboard A): identification 0x2C, InfoLong 0x01020304"),
            std::string::npos)
      << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();

  // Only identification and device-information frames went out: no erase,
  // program, verify, end, restart or setting.
  const std::vector<std::string> frames = LoggedFrames();
  ASSERT_FALSE(frames.empty());
  for (const std::string& frame : frames) {
    const std::string command = frame.substr(3, 2);
    EXPECT_TRUE(command == "5a" || command == "84") << frame;
  }
}

TEST_F(DeviceInfoE2eTest, ListJsonNamesTheInterface) {
  auto sim = StartDevice({"--product", "KEZ Board"});
  std::string out, err;
  ASSERT_EQ(Tool({"list", "--json"}, out, err), 0) << err;
  const json doc = json::parse(out);
  ASSERT_EQ(doc["interfaces"].size(), 1u) << out;
  const json& i = doc["interfaces"][0];
  EXPECT_EQ(i["vendor_id"], "0x4b45");
  EXPECT_EQ(i["product_id"], "0x5a01");
  EXPECT_EQ(i["interface"], 4);
  EXPECT_EQ(i["output_report_length"], 65);
  EXPECT_EQ(i["product"], "KEZ Board");
  // Where the backend cannot tell the location, the key is there and null.
  EXPECT_TRUE(i["port"].is_null() || i["port"].is_string()) << i["port"];
  EXPECT_TRUE(i["iap_candidate"].get<bool>());

  ASSERT_EQ(Tool({"list"}, out, err), 0) << err;
  EXPECT_NE(out.find("  interface 4  port "), std::string::npos) << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
}

TEST_F(DeviceInfoE2eTest, InfoSaysWhyADeviceGaveNoRecord) {
  // 0x84: the device-information command, never answered: a device that
  // answers none of the selectors is not answering (exit 3), each selector
  // saying why in the reason words the upgrade uses.
  auto sim = StartDevice({"--silent-cmd", "0x84"});
  std::string out, err;
  ASSERT_EQ(Tool({"info", "--json"}, out, err), 3) << out << err;
  const json doc = json::parse(out);
  EXPECT_EQ(doc["reason"], "not answering");
  ASSERT_EQ(doc["selectors"].size(), 3u);
  for (const json& s : doc["selectors"]) {
    EXPECT_TRUE(s["info"].is_null()) << s.dump();
    EXPECT_EQ(s["reason"], "timeout") << s.dump();
    EXPECT_FALSE(s["message"].get<std::string>().empty()) << s.dump();
  }
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
}

// The trace's sent reports are, frame for frame, what the device received;
// every send got its reply line, with the link named.
TEST_F(DeviceInfoE2eTest, TraceMatchesTheSimulatorsFrameLog) {
  auto sim = StartDevice();
  const fs::path trace = dir_ / "trace.log";
  std::string out, err;
  ASSERT_EQ(Tool({"--trace", trace.string(), "upgrade"}, out, err), 0) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();

  std::vector<std::string> sent;
  int received = 0;
  double last = 0;
  std::istringstream lines(kez::test::ReadText(trace));
  for (std::string line; std::getline(lines, line);) {
    // "<seconds> send|recv <status> <link> <length> <bytes...>"
    std::istringstream fields(line);
    double time = 0;
    std::string direction, status, link;
    std::size_t length = 0;
    fields >> time >> direction >> status >> link >> length;
    ASSERT_TRUE(fields) << line;
    EXPECT_GE(time, last) << line;
    last = time;
    EXPECT_NE(link.find("mi_04"), std::string::npos) << line;
    std::string bytes;
    std::getline(fields, bytes);
    if (!bytes.empty()) bytes = bytes.substr(1);
    EXPECT_EQ(bytes.size(), length == 0 ? 0 : length * 3 - 1) << line;
    ASSERT_EQ(status, "ok") << line;  // a clean run: every transfer moved
    if (direction == "send") {
      EXPECT_EQ(length, 65u) << line;
      sent.push_back(bytes);
    } else {
      ASSERT_EQ(direction, "recv") << line;
      ++received;
    }
  }
  const std::vector<std::string> logged = LoggedFrames();
  ASSERT_GT(logged.size(), 100u);  // three targets' erase, blocks, verify and end
  EXPECT_EQ(sent, logged);
  EXPECT_GT(received, 0);

  // The variable alone traces any program that loads the library.
  const fs::path second = dir_ / "trace2.log";
  auto sim2 = StartDevice();
  ASSERT_EQ(Tool({"info"}, out, err, {"IAP_TRACE=" + second.string()}), 0) << err;
  EXPECT_NE(kez::test::ReadText(second).find(" send ok "), std::string::npos);
  // A trace file that cannot be opened leaves the library working untraced
  // (the variable; --trace refuses such a file before anything is sent).
  ASSERT_EQ(Tool({"info"}, out, err, {"IAP_TRACE=" + (dir_ / "no" / "t.log").string()}), 0) << err;
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  EXPECT_EQ(Tool({"--trace", (dir_ / "no" / "t.log").string(), "info"}, out, err), 2) << err;
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  // A link planted as the trace is not followed, to a file or to where one
  // would be made: the program works untraced and says so once.
  std::ofstream(dir_ / "victim") << "someone else's file\n";
  fs::create_symlink(dir_ / "victim", dir_ / "linked.log");
  fs::create_symlink(dir_ / "absent", dir_ / "dangling.log");
  for (const char* link : {"linked.log", "dangling.log"}) {
    ASSERT_EQ(Tool({"info"}, out, err, {"IAP_TRACE=" + (dir_ / link).string()}), 0) << err;
    const std::size_t warning = err.find("IAP_TRACE: ");
    EXPECT_NE(warning, std::string::npos) << err;
    EXPECT_EQ(err.find("IAP_TRACE: ", warning + 1), std::string::npos) << err;
  }
  EXPECT_EQ(kez::test::ReadText(dir_ / "victim"), "someone else's file\n");
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  ASSERT_EQ(sim2->Stop(seconds(10)), 0) << sim2->Err();
}

}  // namespace
