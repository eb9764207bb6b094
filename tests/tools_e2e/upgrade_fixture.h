// The fixture of the kez-iaptool end-to-end tests: a private virtual bus
// directory, iap-devsim on it, the tool run against it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

namespace fs = std::filesystem;
using std::chrono::seconds;

inline std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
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
  // `extra` adds simulator options (faults, slow replies).
  std::unique_ptr<e2e::Process> StartDevices(const fs::path& package,
                                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{KEZ_DEVSIM, "--dir", (dir_ / "vhid").string(), "--package",
                                  package.string(), "--pair", "primary", "--dump-flash",
                                  (dir_ / "flash").string(), "--log", (dir_ / "frames.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<e2e::Process>(args, std::vector<std::string>{}, dir_ / "sim.out",
                                              dir_ / "sim.err");
    EXPECT_TRUE(sim->Started());
    EXPECT_TRUE(sim->WaitForOutput("ready", seconds(10))) << sim->Err();
    return sim;
  }

  // kez-iaptool with the virtual bus and a non-Chinese system language.
  std::vector<std::string> ToolEnv() const {
    return {"IAP_VHID_DIR=" + (dir_ / "vhid").string(), "LC_ALL=C", "LANG=C"};
  }
  std::optional<int> Tool(std::vector<std::string> args, std::string& out, std::string& err) {
    args.insert(args.begin(), KEZ_IAPTOOL);
    e2e::Process tool(args, ToolEnv(), dir_ / "tool.out", dir_ / "tool.err");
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

  // The sample package's three images are in the simulator's flash dumps
  // (the simulator must have ended).
  void ExpectSamplePackageFlashed() {
    // The dongle image is HEX text; the device receives what hex2bin makes of it.
    std::string hexOut, hexErr;
    ASSERT_EQ(Tool({"hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", (dir_ / "dongle.bin").string()},
                   hexOut, hexErr),
              0)
        << hexErr;
    // Images of up to 64 KiB are erased in one 64 KiB block from 0x1000.
    constexpr std::size_t kEraseEnd = 0x1000 + 0x10000;
    ExpectFlashHolds(dir_ / "flash" / "primary.1.bin", ReadBytes(dir_ / "dongle.bin"), kEraseEnd);
    ExpectFlashHolds(dir_ / "flash" / "primary.2.bin",
                     ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin"), kEraseEnd);
    ExpectFlashHolds(dir_ / "flash" / "primary.3.bin",
                     ReadBytes(KEZ_SAMPLE_DIR "/keyboard_b.bin"), kEraseEnd);
  }

  fs::path dir_;
};

}  // namespace e2e
