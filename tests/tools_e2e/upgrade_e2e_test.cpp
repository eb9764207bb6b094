// kez-iaptool upgrade against iap-devsim running as its own process, in real
// time: the library's identification pauses and erase pauses all happen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
  const std::string text = e2e::ReadText(file);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class UpgradeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kez-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "vhid");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the simulator with the devices `package` asks for.
  std::unique_ptr<e2e::Process> StartDevices(const fs::path& package) {
    auto sim = std::make_unique<e2e::Process>(
        std::vector<std::string>{KEZ_DEVSIM, "--dir", (dir_ / "vhid").string(), "--package",
                                 package.string(), "--pair", "primary", "--dump-flash",
                                 (dir_ / "flash").string(), "--log", (dir_ / "frames.log").string()},
        std::vector<std::string>{}, dir_ / "sim.out", dir_ / "sim.err");
    EXPECT_TRUE(sim->Started());
    EXPECT_TRUE(sim->WaitForOutput("ready", seconds(10))) << sim->Err();
    return sim;
  }

  // kez-iaptool with the virtual bus and a non-Chinese system language.
  std::optional<int> Tool(std::vector<std::string> args, std::string& out, std::string& err) {
    args.insert(args.begin(), KEZ_IAPTOOL);
    e2e::Process tool(args,
                      {"IAP_VHID_DIR=" + (dir_ / "vhid").string(), "LC_ALL=C", "LANG=C"},
                      dir_ / "tool.out", dir_ / "tool.err");
    EXPECT_TRUE(tool.Started());
    const auto code = tool.Wait(seconds(150));
    out = tool.Out();
    err = tool.Err();
    return code;
  }

  // Command bytes (report byte 1) of every frame the simulator logged.
  std::vector<std::uint8_t> LoggedCommands() {
    std::vector<std::uint8_t> commands;
    std::istringstream lines(e2e::ReadText(dir_ / "frames.log"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string time, name, conn, len, reportId, command;
      fields >> time >> name >> conn >> len >> reportId >> command;
      if (!command.empty()) commands.push_back(static_cast<std::uint8_t>(std::stoul(command, nullptr, 16)));
    }
    return commands;
  }

  // The flash from the start address holds the image, and the rest of the
  // erased range (whole blocks) reads as erased.
  void ExpectFlashHolds(const fs::path& dump, const std::vector<std::uint8_t>& image,
                        std::size_t eraseEnd) {
    SCOPED_TRACE(dump.filename().string());
    const std::vector<std::uint8_t> flash = ReadBytes(dump);
    constexpr std::size_t kStart = 0x1000;
    ASSERT_FALSE(image.empty());
    ASSERT_GE(flash.size(), eraseEnd);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + kStart));
    EXPECT_TRUE(std::all_of(flash.begin() + kStart + image.size(), flash.begin() + eraseEnd,
                            [](std::uint8_t b) { return b == 0xFF; }));
  }

  fs::path dir_;
};

TEST_F(UpgradeE2eTest, FlashesEveryTargetOfTheSamplePackage) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  std::string out, err;
  const auto code = Tool({"upgrade"}, out, err);
  EXPECT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("Info: [Firmware][FirmwareB][Dongle][Upgrade successful! please click ok "
                     "and close the tool]"),
            std::string::npos)
      << out << err;
  EXPECT_NE(out.find("Status: Upgrade successful"), std::string::npos) << out;
  EXPECT_NE(out.find("Progress: 100%"), std::string::npos) << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();

  // The dongle image is HEX text; the device receives what hex2bin makes of it.
  std::string hexOut, hexErr;
  ASSERT_EQ(Tool({"hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", (dir_ / "dongle.bin").string()}, hexOut,
                 hexErr),
            0)
      << hexErr;
  // Images of up to 64 KiB are erased in one 64 KiB block from 0x1000.
  constexpr std::size_t kEraseEnd = 0x1000 + 0x10000;
  ExpectFlashHolds(dir_ / "flash" / "primary.1.bin", ReadBytes(dir_ / "dongle.bin"), kEraseEnd);
  ExpectFlashHolds(dir_ / "flash" / "primary.2.bin", ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin"),
                   kEraseEnd);
  ExpectFlashHolds(dir_ / "flash" / "primary.3.bin", ReadBytes(KEZ_SAMPLE_DIR "/keyboard_b.bin"),
                   kEraseEnd);
}

TEST_F(UpgradeE2eTest, OtherHardwareGenerationIsRefusedBeforeErasing) {
  // A dongle-only package whose image names generation 3 (0x3C), for a
  // device that reports chip 0x25.
  std::vector<std::uint8_t> image = ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin");
  ASSERT_GT(image.size(), 8u);
  image[8] = 0x3C;
  {
    std::ofstream(dir_ / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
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
  e2e::Process pack({KEZ_PACK, (dir_ / "package.json").string(), "-o", (dir_ / "package.bin").string()},
                    {}, dir_ / "pack.out", dir_ / "pack.err");
  ASSERT_EQ(pack.Wait(seconds(30)), 0) << pack.Err();

  auto sim = StartDevices(dir_ / "package.bin");
  std::string out, err;
  const auto code = Tool({"upgrade", "--package", (dir_ / "package.bin").string()}, out, err);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(err.find("Error: Firmware version does not match!"), std::string::npos) << out << err;
  EXPECT_NE(err.find("Error: Dongle firmware update unsuccessfu![Err#2]"), std::string::npos) << err;
  EXPECT_NE(out.find("Status: Upgrade failed"), std::string::npos) << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();

  // The dongle's generation is the package's chip type, which the search
  // accepts a device by: the image is refused before the device is asked
  // anything, let alone erased.
  EXPECT_TRUE(LoggedCommands().empty());
}

}  // namespace
