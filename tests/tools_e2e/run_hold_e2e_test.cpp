// The device is the tool's for its whole run: while kez-iaptool upgrades
// every target, another program on the same bus (rival_client.c) searching
// the device under both its identifier pairs never gets it, between targets
// and while it re-enumerates included.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using e2e::ReadBytes;
using std::chrono::seconds;

constexpr std::size_t kStart = 0x1000;
// Images of up to 64 KiB are erased in one 64 KiB block from the start.
constexpr std::size_t kEraseEnd = kStart + 0x10000;

class RunHoldTest : public e2e::UpgradeE2eTest {
 protected:
  // Every target starts from firmware the package replaces (every byte
  // differs), so a flash that ends equal to its image was written by this run.
  void PrepareOldFirmware() {
    std::string out, err;
    ASSERT_EQ(
        Tool({"hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", (dir_ / "dongle.bin").string()}, out, err),
        0)
        << err;
    images_ = {ReadBytes(dir_ / "dongle.bin"), ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin"),
               ReadBytes(KEZ_SAMPLE_DIR "/keyboard_b.bin")};
    fs::create_directory(dir_ / "start");
    for (std::size_t t = 0; t < images_.size(); ++t) {
      Bytes flash(kStart, 0xFF);
      for (const std::uint8_t b : images_[t]) flash.push_back(static_cast<std::uint8_t>(b ^ 0xA5));
      const fs::path file = dir_ / "start" / ("primary." + std::to_string(t + 1) + ".bin");
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(flash.data()),
                 static_cast<std::streamsize>(flash.size()));
    }
  }

  std::vector<Bytes> images_;  // by target selector - 1: dongle, keyboard A, keyboard B
};

TEST_F(RunHoldTest, AnotherProgramNeverGetsTheDeviceDuringTheRun) {
  PrepareOldFirmware();
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--load-flash", (dir_ / "start").string()});
  e2e::Process tool({KEZ_IAPTOOL, "upgrade"}, ToolEnv(), dir_ / "tool.out", dir_ / "tool.err");
  ASSERT_TRUE(tool.Started());
  const long toolPid = tool.Pid();
  // The first erase is well inside the run: the device is held by then.
  ASSERT_TRUE(tool.WaitForOutput("(erasing)", seconds(60))) << tool.Out() << tool.Err();

  // Erases only until the tool has written its last target's end, which it
  // does before it gives the device back: any erase is one inside the run.
  const fs::path stop = dir_ / "stop";
  e2e::Process rival({KEZ_RIVAL_CLIENT, "0x25", "0x4B45", "0x5A01", "0x4B45", "0x5A02",
                      (dir_ / "tool.out").string(), "(3 of 3): 100 % (done)", stop.string()},
                     {"IAP_VHID_DIR=" + Bus().string()}, dir_ / "rival.out", dir_ / "rival.err");
  ASSERT_TRUE(rival.Started());

  const auto code = tool.Wait(seconds(150));
  std::ofstream(stop) << "stop\n";
  ASSERT_EQ(rival.Wait(seconds(30)), 0) << rival.Err();
  const std::string seen = rival.Out();
  EXPECT_EQ(code, 0) << tool.Out() << tool.Err() << seen;
  // The rival's searches found the device in use by the tool...
  EXPECT_NE(seen.find("in use " + std::to_string(toolPid)), std::string::npos) << seen;
  // ...and never got it before the tool's last target had ended.
  EXPECT_EQ(seen.find("erased"), std::string::npos) << seen;

  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
  for (std::size_t t = 0; t < images_.size(); ++t) {
    ExpectFlashHolds(dir_ / "flash" / ("primary." + std::to_string(t + 1) + ".bin"), images_[t],
                     kEraseEnd);
  }
}

}  // namespace
