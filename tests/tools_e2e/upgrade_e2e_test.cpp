// kez-iaptool upgrade against iap-devsim running as its own process, in real
// time: the library's identification pauses and erase pauses all happen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "upgrade_fixture.h"

namespace {

// Without a terminal every progress line names its target and says which of
// how many it is; a target's percentage never goes back, and each ends done.
void ExpectProgressLinesNeverGoBack(const std::string& out, int count) {
  static const std::regex kLine(
      R"(^(keyboard A|keyboard B|dongle) \((\d) of (\d)\): (\d+) % \((\w+)\)$)");
  std::map<std::string, int> last;
  std::map<std::string, std::string> lastState;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      // No bare numbers any more.
      EXPECT_EQ(line.find('%'), std::string::npos) << line;
      continue;
    }
    EXPECT_EQ(std::stoi(m[3]), count) << line;
    const int percent = std::stoi(m[4]);
    EXPECT_GE(percent, last[m[1]]) << line;
    last[m[1]] = percent;
    lastState[m[1]] = m[5];
  }
  EXPECT_EQ(static_cast<int>(last.size()), count) << out;
  for (const auto& [target, percent] : last) {
    EXPECT_EQ(percent, 100) << target;
    EXPECT_EQ(lastState[target], "done") << target;
  }
}

using e2e::ReadBytes;
using e2e::UpgradeE2eTest;
using std::chrono::seconds;
namespace fs = std::filesystem;

TEST_F(UpgradeE2eTest, FlashesEveryTargetOfTheSamplePackage) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  std::string out, err;
  const auto code = Tool({"upgrade"}, out, err);
  EXPECT_EQ(code, 0) << out << err;
  // The end of the run in the tool's own words, not the window's.
  EXPECT_NE(out.find("The upgrade is complete; the device may be unplugged."), std::string::npos)
      << out << err;
  EXPECT_EQ((out + err).find("please click ok"), std::string::npos) << out << err;
  EXPECT_EQ((out + err).find("after you click start"), std::string::npos) << out << err;
  // The warning not to unplug, once.
  const std::string warning = "Do not unplug the device until the upgrade has finished.";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
  ExpectProgressLinesNeverGoBack(out, 3);
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
  ExpectSamplePackageFlashed();
}

TEST_F(UpgradeE2eTest, OtherHardwareGenerationIsRefusedBeforeErasing) {
  // A dongle-only package whose image names generation 3 (0x3C), for a
  // device that reports chip 0x25.
  std::vector<std::uint8_t> image = ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin");
  ASSERT_GT(image.size(), 8u);
  image[8] = 0x3C;
  {
    std::ofstream(dir_ / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    std::ofstream(dir_ / "package.json") << R"({
  "language": 0,
  "targets": { "dongle": true, "keyboard_a": false, "keyboard_b": false },
  "image_format": "binary",
  "start_address": "0x1000",
  "chip_type": "0x25",
  "primary": { "vid": "0x4B45", "pid": "0x5A11" },
  "secondary": { "vid": "0x4B45", "pid": "0x5A12" },
  "set_descriptor": false,
  "set_ids": false,
  "image": "image.bin"
})";
  }
  e2e::Process pack(
      {KEZ_PACK, (dir_ / "package.json").string(), "-o", (dir_ / "package.bin").string()}, {},
      dir_ / "pack.out", dir_ / "pack.err");
  ASSERT_EQ(pack.Wait(seconds(30)), 0) << pack.Err();

  auto sim = StartDevices(dir_ / "package.bin");
  std::string out, err;
  const auto code =
      Tool({"upgrade", "--package", (dir_ / "package.bin").string(), "--allow-unsigned"}, out, err);
  EXPECT_EQ(code, 4);  // the image does not fit the device: nothing was changed
  EXPECT_NE(
      err.find("dongle: the image was refused, nothing was sent: Firmware version does not match!"),
      std::string::npos)
      << out << err;
  EXPECT_EQ((out + err).find("[Err#"), std::string::npos) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();

  // The dongle's generation is the package's chip type, which the search
  // accepts a device by: the image is refused before the device is asked
  // anything, let alone erased.
  EXPECT_TRUE(LoggedCommands().empty());
}

}  // namespace
