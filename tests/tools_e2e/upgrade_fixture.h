// The fixture of the kez-iaptool end-to-end tests: a private virtual bus
// directory, iap-devsim on it, the tool run against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/devsim_fixture.h"
#include "support/event_stream.h"

namespace e2e {

namespace fs = std::filesystem;
using kez::test::Process;
using kez::test::ReadBytes;
using kez::test::ReadText;
using std::chrono::seconds;

class UpgradeE2eTest : public kez::test::DevsimTest {
 protected:
  // Starts the simulator with the devices `package` asks for.
  // `extra` adds simulator options (faults, slow replies).
  std::unique_ptr<kez::test::DevsimProcess> StartDevices(
      const fs::path& package, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{
        "--package",    package.string(),          "--pair", "primary",
        "--dump-flash", (dir_ / "flash").string(), "--log",  (dir_ / "frames.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartDevsim(args);
  }

  // kez-iaptool with the virtual bus and a non-Chinese system language.
  std::vector<std::string> ToolEnv() const {
    return {"IAP_VHID_DIR=" + Bus().string(), "LC_ALL=C", "LANG=C"};
  }
  std::optional<int> Tool(std::vector<std::string> args, std::string& out, std::string& err) {
    const bool events = kez::test::IsUpgradeJsonRun(args);
    args.insert(args.begin(), KEZ_IAPTOOL);
    const auto code = Run(args, ToolEnv(), out, err, seconds(150));
    if (events) kez::test::ExpectValidEventStream(out, code.has_value());
    return code;
  }

  // Command bytes (report byte 1) of every frame the simulator logged.
  std::vector<std::uint8_t> LoggedCommands() {
    return kez::test::LoggedCommands(dir_ / "frames.log");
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
    ExpectFlashHolds(dir_ / "flash" / "primary.2.bin", ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin"),
                     kEraseEnd);
    ExpectFlashHolds(dir_ / "flash" / "primary.3.bin", ReadBytes(KEZ_SAMPLE_DIR "/keyboard_b.bin"),
                     kEraseEnd);
  }
};

}  // namespace e2e
