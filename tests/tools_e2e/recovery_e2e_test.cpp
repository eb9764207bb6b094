// Any device state in, the images out: iap-devsim starts from flash files
// (--load-flash) holding old firmware, an erased target or a target written
// up to some block, and a plain kez-iaptool upgrade (with --port among
// several devices) leaves exactly the package's images. Where a run leaves a
// target incomplete, what its recovery sentence says is what runs next.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using e2e::ReadBytes;
using std::chrono::seconds;

constexpr std::size_t kStart = 0x1000;
constexpr std::size_t kBlock = 48;
// Images of up to 64 KiB are erased in one 64 KiB block from the start.
constexpr std::size_t kEraseEnd = kStart + 0x10000;

// Selectors as the device numbers its targets.
enum Target { kDongle = 1, kKeyboardA = 2, kKeyboardB = 3 };
const char* Name(int target) {
  return target == kDongle ? "dongle" : target == kKeyboardA ? "keyboard A" : "keyboard B";
}

// How far the target under test was written before the run that left it so.
enum class State { Erased, FirstBlock, Middle, LastBlock };
const char* Name(State state) {
  switch (state) {
    case State::Erased: return "erased";
    case State::FirstBlock: return "written through its first block";
    case State::Middle: return "written up to its middle";
    case State::LastBlock: return "written up to its last block";
  }
  return "";
}

class RecoveryTest : public e2e::UpgradeE2eTest {
 protected:
  void SetUp() override {
    UpgradeE2eTest::SetUp();
    std::string out, err;
    ASSERT_EQ(
        Tool({"hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", (dir_ / "dongle.bin").string()}, out, err),
        0)
        << err;
    images_[kDongle] = ReadBytes(dir_ / "dongle.bin");
    images_[kKeyboardA] = ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin");
    images_[kKeyboardB] = ReadBytes(KEZ_SAMPLE_DIR "/keyboard_b.bin");
    fs::create_directory(dir_ / "start");
  }

  // The flash file of one target: erased up to the start address, then `bytes`.
  void WriteFlash(const std::string& device, int target, const Bytes& bytes) {
    Bytes flash(kStart, 0xFF);
    flash.insert(flash.end(), bytes.begin(), bytes.end());
    std::ofstream(dir_ / "start" / (device + "." + std::to_string(target) + ".bin"),
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()),
               static_cast<std::streamsize>(flash.size()));
  }

  // Firmware the package replaces: every byte differs from the image's.
  Bytes OldFirmware(int target) const {
    Bytes old = images_.at(target);
    for (auto& b : old) b = static_cast<std::uint8_t>(b ^ 0xA5);
    return old;
  }

  // A device with `target` in `state` and the other two on old firmware; a
  // missing file is erased flash.
  void Prepare(const std::string& device, int target, State state) {
    for (int t : {kDongle, kKeyboardA, kKeyboardB}) {
      if (t != target) WriteFlash(device, t, OldFirmware(t));
    }
    const Bytes& image = images_.at(target);
    const std::size_t blocks = (image.size() + kBlock - 1) / kBlock;
    std::size_t written = 0;  // whole blocks, as the device took them
    switch (state) {
      case State::Erased: return;
      case State::FirstBlock: written = 1; break;
      case State::Middle: written = blocks / 2; break;
      case State::LastBlock: written = blocks - 1; break;
    }
    WriteFlash(device, target,
               Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(written * kBlock)));
  }

  void ExpectImages(const std::string& device) {
    for (int t : {kDongle, kKeyboardA, kKeyboardB}) {
      SCOPED_TRACE(Name(t));
      ExpectFlashHolds(dir_ / "flash" / (device + "." + std::to_string(t) + ".bin"), images_.at(t),
                       kEraseEnd);
    }
  }

  // The upgrade's arguments that the recovery sentence for `target` in
  // `output` asks for: "run the upgrade again without unplugging it" is the
  // same upgrade; a device chosen by its port is named with its command.
  std::optional<std::vector<std::string>> RecoveryCommand(const std::string& output, int target,
                                                          const std::vector<std::string>& upgrade) {
    const std::regex sentence(
        "(.+) was left without complete firmware: run the upgrade again without "
        "unplugging it, and it will be recovered\\.");
    const std::regex named(
        "(.+) was left without complete firmware: run kez-iaptool (.+) again now, "
        "without unplugging it, and it will be recovered\\.");
    std::smatch match;
    if (std::regex_search(output, match, named) && match[1] == Name(target)) {
      std::vector<std::string> words;
      std::istringstream command(match[2].str());
      for (std::string word; command >> word;) words.push_back(word);
      return words;
    }
    if (!std::regex_search(output, match, sentence) || match[1] != Name(target))
      return std::nullopt;
    return upgrade;
  }

  std::map<int, Bytes> images_;
};

struct Row {
  int target;
  State state;
};

class RecoveryTable : public RecoveryTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RecoveryTable, APlainUpgradeRestoresTheImages) {
  const Row row = GetParam();
  Prepare("primary", row.target, row.state);
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--load-flash", (dir_ / "start").string()});
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade"}, out, err), 0) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  ExpectImages("primary");
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (int target : {kKeyboardA, kKeyboardB, kDongle}) {
    for (State state : {State::Erased, State::FirstBlock, State::Middle, State::LastBlock}) {
      rows.push_back({target, state});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(States, RecoveryTable, ::testing::ValuesIn(AllRows()),
                         [](const auto& info) {
                           std::string name =
                               std::string(Name(info.param.target)) + "_" + Name(info.param.state);
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Among three devices on one hub, the one at the chosen port is restored and
// the others keep their old firmware.
TEST_F(RecoveryTest, UpgradeAtOnePortRestoresThatDeviceAlone) {
  for (const std::string port : {"1-1.1", "1-1.2", "1-1.3"}) {
    for (int t : {kDongle, kKeyboardA, kKeyboardB})
      WriteFlash("primary-" + port, t, OldFirmware(t));
  }
  Prepare("primary-1-1.2", kKeyboardB, State::Middle);
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--count", "3", "--port", "1-1", "--load-flash",
                                                  (dir_ / "start").string()});
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--port", "1-1.2"}, out, err), 0) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  ExpectImages("primary-1-1.2");
  for (const std::string port : {"1-1.1", "1-1.3"}) {
    for (int t : {kDongle, kKeyboardA, kKeyboardB}) {
      SCOPED_TRACE(port + " " + Name(t));
      const Bytes flash =
          ReadBytes(dir_ / "flash" / ("primary-" + port + "." + std::to_string(t) + ".bin"));
      const Bytes old = OldFirmware(t);
      ASSERT_GE(flash.size(), kStart + old.size());
      EXPECT_TRUE(std::equal(old.begin(), old.end(), flash.begin() + kStart));
    }
  }
}

// A run cut by the device leaves a target half-written and says how to
// recover it; the device keeps that flash (plugged in again from its dump),
// and what the sentence says restores every image.
TEST_F(RecoveryTest, TheRecoverySentenceIsWhatRestoresTheDevice) {
  // Keyboard A takes 86 program blocks: the 40th is refused, the rest
  // written, and the run stops there.
  for (const std::vector<std::string>& upgrade :
       {std::vector<std::string>{"upgrade"},
        std::vector<std::string>{"upgrade", "--port", "1-1.2"}}) {
    const bool hub = upgrade.size() > 1;
    SCOPED_TRACE(hub ? "one of a hub" : "one device");
    fs::remove_all(dir_ / "flash");
    fs::remove_all(dir_ / "start");
    fs::create_directory(dir_ / "start");
    const std::string device = hub ? "primary-1-1.2" : "primary";
    for (int t : {kDongle, kKeyboardA, kKeyboardB}) WriteFlash(device, t, OldFirmware(t));
    std::vector<std::string> hubArgs;
    if (hub) hubArgs = {"--count", "3", "--port", "1-1"};
    std::vector<std::string> first = hubArgs;
    first.insert(first.end(), {"--load-flash", (dir_ / "start").string(), "--refuse-block", "40"});
    auto sim = StartDevices(KEZ_RESOURCE_151_FILE, first);
    std::string out, err;
    EXPECT_EQ(Tool(upgrade, out, err), 1) << out << err;
    ASSERT_EQ(sim->Stop(seconds(10)), 0);
    const auto recovery = RecoveryCommand(out, kKeyboardA, upgrade);
    ASSERT_TRUE(recovery) << out;

    // Plugged in again as it was left.
    fs::remove_all(dir_ / "start");
    fs::rename(dir_ / "flash", dir_ / "start");
    std::vector<std::string> again = hubArgs;
    again.insert(again.end(), {"--load-flash", (dir_ / "start").string()});
    sim = StartDevices(KEZ_RESOURCE_151_FILE, again);
    EXPECT_EQ(Tool(*recovery, out, err), 0) << out << err;
    ASSERT_EQ(sim->Stop(seconds(10)), 0);
    ExpectImages(device);
  }
}

}  // namespace
