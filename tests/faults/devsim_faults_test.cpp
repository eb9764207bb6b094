// Bad devices played by iap-devsim as its own process, with its fault flags,
// against the real upgrade engine and device library in this process: each
// fault ends in the failing step's message and "[Err#2]" (or in a clean
// upgrade where the protocol absorbs it), within the transport's time limits,
// with no descriptor or thread left behind. Bad packages against a good
// device are refused before anything is erased.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "hex_to_bin.h"
#include "support/devsim_fixture.h"

namespace faults {
namespace {

using std::chrono::seconds;

// How many frames of one command the device may have received.
struct FrameCount {
  std::uint8_t command;
  int min;
  int max;
};

struct DevsimCase {
  const char* name;
  std::vector<std::string> flags;
  const char* stepMessage;  // nullptr: the upgrade succeeds
  // The engine call that decides the outcome and how long it may take: a
  // vanished device fails at once, a silent one after the read's four waits.
  const char* call;
  double minMs;
  double maxMs;
  std::vector<FrameCount> frames;
};

void PrintTo(const DevsimCase& c, std::ostream* out) { *out << c.name; }

std::string Num(int n) { return std::to_string(n); }

// Erase of a 1,920-byte image: count 16, a 300 ms pause before its reply is read.
constexpr double kErasePauseMs = 300;
constexpr double kReadLimitMs = 2000;  // four waits of 500 ms
// Room for a loaded machine; a transfer that waited for the read limit when
// it should have failed at once would still show.
constexpr double kPromptMs = 1000;
constexpr double kSlack = 2500;

const DevsimCase kCases[] = {
    // The device answers everything up to the information request, then is gone.
    {"VanishBeforeErase",
     {"--vanish-after", Num(kFramesBeforeErase)},
     "Erase failed!",
     "Erase",
     0,
     kPromptMs + kErasePauseMs,
     {{0x81, 0, 1}, {0x80, 0, 0}}},
    {"VanishWhileProgramming",
     {"--vanish-after", Num(kFirstProgramFrame + 9)},
     "Download failed!",
     "Program",
     0,
     kPromptMs,
     {{0x80, 10, 11}, {0x82, 0, 0}}},
    {"VanishWhileVerifying",
     {"--vanish-after", Num(kFirstVerifyFrame + 9)},
     "Verification failed!",
     "Verify",
     0,
     kPromptMs,
     {{0x82, 10, 11}, {0x83, 0, 0}}},

    // Silent: a frame that is never answered costs one read limit, once.
    {"SilentErase",
     {"--silent-cmd", "0x81"},
     "Erase failed!",
     "Erase",
     kErasePauseMs + kReadLimitMs - 100,
     kErasePauseMs + kReadLimitMs + kSlack,
     {{0x81, 1, 1}, {0x80, 0, 0}}},
    {"SilentProgram",
     {"--silent-cmd", "0x80"},
     "Download failed!",
     "Program",
     kReadLimitMs - 100,
     kReadLimitMs + kSlack,
     {{0x80, 1, 1}, {0x82, 0, 0}}},
    {"SilentVerify",
     {"--silent-cmd", "0x82"},
     "Verification failed!",
     "Verify",
     kReadLimitMs - 100,
     kReadLimitMs + kSlack,
     {{0x82, 1, 1}, {0x83, 0, 0}}},
    {"SilentEnd",
     {"--silent-cmd", "0x83"},
     "Failed to end the download process!",
     "End",
     kReadLimitMs - 100,
     kReadLimitMs + kSlack,
     {{0x83, 1, 1}}},
    // Identification unanswered: the chip-type search gives the device up
    // after the pause and one read limit; the secondary pair is not plugged in.
    {"SilentIdentification",
     {"--silent-cmd", "0x5A"},
     "Device not connected!",
     "SearchDevChipType",
     800 + kReadLimitMs - 100,
     800 + kReadLimitMs + kSlack,
     {{0x5A, 1, 1}, {0x84, 0, 0}}},

    // Busy: four busy replies are absorbed by a resend; the fifth fails the call.
    {"BusyStormAbsorbed",
     {"--busy", "4"},
     nullptr,
     "Erase",
     5 * kErasePauseMs - 100,
     5 * kErasePauseMs + kSlack,
     {{0x81, 5, 5}, {0x80, 40, 40}, {0x82, 40, 40}, {0x83, 1, 1}}},
    {"BusyStormOnErase",
     {"--busy", "1000000"},
     "Erase failed!",
     "Erase",
     5 * kErasePauseMs - 100,
     5 * kErasePauseMs + kSlack,
     {{0x81, 5, 5}, {0x80, 0, 0}}},
    {"BusyStormOnProgram",
     {"--busy", "1000000", "--busy-cmd", "0x80"},
     "Download failed!",
     "Program",
     0,
     kPromptMs,
     {{0x80, 5, 5}, {0x82, 0, 0}}},
    {"BusyStormOnEnd",
     {"--busy", "1000000", "--busy-cmd", "0x83"},
     "Failed to end the download process!",
     "End",
     0,
     kPromptMs,
     {{0x83, 5, 5}}},

    // Garbage: a reply that is not the one asked for never counts as done.
    // A garbled block is passed over (the walk goes on) but fails the call.
    {"RandomReplyToOneBlock",
     {"--garbage", "random", "--garbage-cmd", "0x80"},
     "Download failed!",
     "Program",
     0,
     kPromptMs,
     {{0x80, 40, 40}, {0x82, 0, 0}}},
    {"WrongMarkerToEnd",
     {"--garbage", "wrong-marker", "--garbage-cmd", "0x83"},
     "Failed to end the download process!",
     "End",
     0,
     kPromptMs,
     {{0x83, 1, 1}}},
    {"WrongMarkerToIdentification",
     {"--garbage", "wrong-marker", "--garbage-cmd", "0x5A", "--garbage-count", "100"},
     "Device not connected!",
     "SearchDevChipType",
     800,
     800 + kPromptMs,
     {{0x5A, 1, 1}, {0x84, 0, 0}}},
    // Short replies: two bytes, report id and marker. An identification
    // without its value byte, or device information without its record, is
    // no sign of an IAP device of this chip type.
    {"ShortIdentificationReply",
     {"--garbage", "short", "--garbage-cmd", "0x5A", "--garbage-count", "100"},
     "Device not connected!",
     "SearchDevChipType",
     800,
     800 + kPromptMs,
     {{0x5A, 1, 1}, {0x84, 0, 0}}},
    {"ShortInformationReply",
     {"--garbage", "short", "--garbage-cmd", "0x84", "--garbage-count", "100"},
     "Device not connected!",
     "SearchDevChipType",
     800,
     800 + kPromptMs,
     {{0x5A, 1, 1}, {0x84, 1, 1}, {0x81, 0, 0}}},

    // Late: a reply within the read's four waits is taken; one beyond them
    // fails the command that waited for it.
    {"LateEraseReplyWithinLimit",
     {"--late-ms", "1500", "--late-cmd", "0x81"},
     nullptr,
     "Erase",
     1400,
     1500 + kSlack,
     {{0x81, 1, 1}, {0x80, 40, 40}, {0x82, 40, 40}, {0x83, 1, 1}}},
    {"LateEndReplyBeyondLimit",
     {"--late-ms", "2600", "--late-cmd", "0x83"},
     "Failed to end the download process!",
     "End",
     kReadLimitMs - 100,
     kReadLimitMs + kSlack,
     {{0x83, 1, 1}}},
};

class DevsimFixture : public kez::test::DevsimTest {
 protected:
  void SetUp() override {
    DevsimTest::SetUp();
    ::setenv("IAP_VHID_DIR", Bus().c_str(), 1);
  }
  void TearDown() override {
    McuProgramIAP_CloseDevice();
    device_.reset();
    DevsimTest::TearDown();
  }

  // iap-devsim with the device the test package asks for (named "primary"),
  // logging every frame and dumping its flash on the way out.
  void StartDevice(const std::vector<std::string>& flags) {
    WriteFile(dir_ / "package.bin", TestPackage());
    std::vector<std::string> args{"--package",    (dir_ / "package.bin").string(),
                                  "--log",        (dir_ / "frames.log").string(),
                                  "--dump-flash", (dir_ / "flash").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    device_ = StartDevsim(args);
  }

  kez::test::MapResources resources_;
  std::unique_ptr<kez::test::DevsimProcess> device_;
};

class DevsimFaultTest : public DevsimFixture, public ::testing::WithParamInterface<DevsimCase> {
 protected:
  void SetUp() override {
    DevsimFixture::SetUp();
    resources_.Set(kez::kPackageResourceId, TestPackage());
  }
};

TEST_P(DevsimFaultTest, EndsInAClearResult) {
  const DevsimCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartDevice(c.flags));

  TimedIap iap;
  kez::test::RecordingUi ui;
  const RunOutcome run = RunOnWorker(iap, resources_, ui, milliseconds(60000));
  ASSERT_EQ(run.started, 1);
  ASSERT_TRUE(run.ended);

  // The user sees exactly the step's message and the numbered one, or success.
  if (c.stepMessage != nullptr) {
    EXPECT_EQ(Texts(run.messages), (std::vector<std::string>{c.stepMessage, kDongleFailed}));
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[0].caption,
              std::string(c.stepMessage) == "Device not connected!" ? "Info" : "Error");
    EXPECT_EQ(run.messages[1].caption, "Error");
  } else {
    EXPECT_EQ(Texts(run.messages), (std::vector<std::string>{kDongleSucceeded}));
  }

  // The deciding call held the worker no longer than the fault explains.
  const CallRecord call = iap.First(c.call);
  ASSERT_EQ(call.name, c.call);
  std::printf("%s: %s returned %d after %.0f ms; the whole run took %.2f s\n", c.name, c.call,
              call.result, call.ms, run.seconds);
  EXPECT_GE(call.ms, c.minMs) << c.call;
  EXPECT_LE(call.ms, c.maxMs) << c.call;

  // Nothing left behind in this process.
  EXPECT_TRUE(run.leakedDescriptors.empty()) << ::testing::PrintToString(run.leakedDescriptors);
  EXPECT_EQ(run.extraThreads, 0);

  // The device is still serving (a fault never takes the simulator down),
  // and what it saw matches the story: nothing after the failing step.
  ASSERT_EQ(device_->Stop(seconds(10)), 0) << device_->Err();
  const Bytes commands = LoggedCommands(dir_ / "frames.log");
  for (const FrameCount& f : c.frames) {
    const int n = CountOf(commands, f.command);
    EXPECT_GE(n, f.min) << "frames of command 0x" << std::hex << int(f.command);
    EXPECT_LE(n, f.max) << "frames of command 0x" << std::hex << int(f.command);
  }

  if (c.stepMessage == nullptr) {
    // The flash holds the image from the start address, and the rest of the
    // erased 64 KiB reads as erased.
    const Bytes flash = ReadFile(dir_ / "flash" / "primary.1.bin");
    const Bytes image = TestImage();
    ASSERT_GE(flash.size(), kImageStart + 0x10000);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + kImageStart));
    EXPECT_TRUE(std::all_of(flash.begin() + kImageStart + image.size(),
                            flash.begin() + kImageStart + 0x10000,
                            [](std::uint8_t b) { return b == 0xFF; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DevsimFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DevsimCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Bad packages --------------------------------------------------------------

// A package whose image cannot be what the device needs is refused before
// the device is erased: the device sees the identification and information
// frames only, and its flash is untouched.
struct BadPackageCase {
  const char* name;
  std::function<Bytes()> plainPackage;  // unscrambled, 2,097,152 bytes
  std::vector<std::string> messages;
  bool workerStarts;
};

void PrintTo(const BadPackageCase& c, std::ostream* out) { *out << c.name; }

Bytes HexPackage(const std::string& text) {
  kez::PackageDescription d = TestDescription();
  d.imageFormat = kez::kImageFormatHex;
  return kez::BuildPlainPackage(d, Bytes(text.begin(), text.end()));
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const BadPackageCase kBadPackages[] = {
    {"HexWithLineFeedsOnly",
     [] { return HexPackage(Replaced(HexText(0, TestImage()), "\r\n", "\n")); },
     {"HEX to BIN failed!", kDongleFailed},
     true},
    {"HexWithABadRecordChecksum",
     [] {
       std::string text = HexText(0, TestImage());
       const std::size_t last = text.rfind(":00000001FF");
       text[last - 3] = text[last - 3] == '0' ? '1' : '0';  // the last data record's checksum
       return HexPackage(text);
     },
     {"HEX to BIN failed!", kDongleFailed},
     true},
    {"HexWithoutEndOfFileRecord",
     [] { return HexPackage(Replaced(HexText(0, TestImage()), ":00000001FF\r\n", "")); },
     {"HEX to BIN failed!", kDongleFailed},
     true},
    // Extended linear address 0x0030: data at 3 MiB, beyond the 2 MiB work area.
    {"HexBeyondTheWorkArea",
     [] { return HexPackage(":020000040030CA\r\n" + HexText(0, TestImage())); },
     {"HEX to BIN failed!", kDongleFailed},
     true},
    {"ImageLengthPastTheBuffer",
     [] {
       Bytes plain = kez::BuildPlainPackage(TestDescription(), TestImage());
       const std::uint32_t length = kez::kMaxImageLength + 1;
       for (int i = 0; i < 4; ++i)
         plain[kez::header::kImageLength + i] = static_cast<std::uint8_t>(length >> (8 * i));
       return plain;
     },
     {"Firmware image length out of range!", kDongleFailed},
     true},
    {"DamagedMagic",
     [] {
       Bytes plain = kez::BuildPlainPackage(TestDescription(), TestImage());
       plain[1] ^= 0x01;
       return plain;
     },
     {"Resource decompression failed!"},
     false},
};

// The cases spoil a text that converts cleanly.
TEST(BadPackageBase, HexTextConvertsToTheImage) {
  const std::string text = HexText(0, TestImage());
  Bytes work(kez::kHexWorkAreaSize);
  std::uint32_t end = 0, lowest = 0;
  ASSERT_EQ(kez::HexToBin(reinterpret_cast<const std::uint8_t*>(text.data()),
                          static_cast<std::uint32_t>(text.size()), work.data(), end, lowest),
            1);
  EXPECT_EQ(Bytes(work.begin() + lowest, work.begin() + end), TestImage());
}

class BadPackageTest : public DevsimFixture,
                       public ::testing::WithParamInterface<BadPackageCase> {};

TEST_P(BadPackageTest, IsRefusedBeforeAnythingIsErased) {
  const BadPackageCase& c = GetParam();
  Bytes resource = c.plainPackage();
  ASSERT_EQ(resource.size(), kez::kImageBufferSize);
  kez::Unscramble(resource);
  resources_.Set(kez::kPackageResourceId, resource);
  ASSERT_NO_FATAL_FAILURE(StartDevice({}));

  TimedIap iap;
  kez::test::RecordingUi ui;
  const RunOutcome run = RunOnWorker(iap, resources_, ui, milliseconds(60000));
  EXPECT_EQ(run.started, c.workerStarts ? 1 : 0);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(Texts(run.messages), c.messages);
  EXPECT_TRUE(run.leakedDescriptors.empty()) << ::testing::PrintToString(run.leakedDescriptors);
  EXPECT_EQ(run.extraThreads, 0);
  for (const CallRecord& call : iap.Calls()) {
    EXPECT_TRUE(call.name != "Erase" && call.name != "Program" && call.name != "Verify")
        << call.name;
  }

  ASSERT_EQ(device_->Stop(seconds(10)), 0) << device_->Err();
  const Bytes commands = LoggedCommands(dir_ / "frames.log");
  EXPECT_EQ(CountOf(commands, 0x81) + CountOf(commands, 0x80) + CountOf(commands, 0x82), 0);
  const Bytes flash = ReadFile(dir_ / "flash" / "primary.1.bin");
  ASSERT_FALSE(flash.empty());
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, BadPackageTest, ::testing::ValuesIn(kBadPackages),
                         [](const ::testing::TestParamInfo<BadPackageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faults
