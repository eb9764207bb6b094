// The single-target sequence against a scripted device library.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "upgrade_target.h"

namespace kez::test {
namespace {

using std::chrono::milliseconds;

// The members are public because the lambdas in the failure table receive the fixture as an
// argument and call into it from outside the class.
class TargetTest : public EngineTest {
 public:
  // The starting point of the tests below is a package with only the dongle enabled and a
  // 0x100-byte image whose identification byte 0x2C matches the fake chip. A test that needs
  // another package calls Install again.
  void SetUp() override { Install(Description(0, kTargetDongleBit), BinaryImage(0x100, 0x2C)); }

  // Overwrites only the length field of the header, lowest byte first, and leaves the image bytes
  // alone, so the header can claim a size the image does not have. A length of 0x100 is stored as
  // 00 01 00 00.
  void SetImageLength(std::uint32_t length) {
    for (int i = 0; i < 4; ++i)
      state.ImageBuffer[header::kImageLength + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
};

TEST_F(TargetTest, DongleSucceedsWithoutWaitingAndFinishesTheBar) {
  ASSERT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  // Comparing the whole log fixes the order as well as the arguments. In "Erase 1000 16" the start
  // address is hexadecimal and 16 counts 4 KB units; "Program 256 1 1000" gives the size in bytes,
  // the image format and the start address.
  EXPECT_EQ(iap.calls, (std::vector<std::string>{PrimarySearch(), "Identify", "DevInfo 1",
                                                 "Erase 1000 16", "Program 256 1 1000", "DevInfo 1",
                                                 "Verify 256 1 1000", "End"}));
  // The primary pair answers the first search, and only attempts on the secondary pair wait.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(ui.Events(), (std::vector<UiEvent>{UiEvent::Progress(ProgressMode::Restart, 0),
                                               UiEvent::Progress(ProgressMode::Finish, 100)}));
  ASSERT_EQ(iap.programImages.size(), 1u);
  EXPECT_EQ(iap.programImages[0], BinaryImage(0x100, 0x2C));
  EXPECT_EQ(ctx.UpgradeBusy.load(), 0);
}

// StartAddress 0 is the library's default start for all three steps: an
// erase from 0 would wipe the boot area while the image went to 0x1000.
TEST_F(TargetTest, StartAddressZeroErasesProgramsAndVerifiesFromTheDefault) {
  auto d = Description(0, kTargetDongleBit);
  d.startAddress = 0;
  Install(d, BinaryImage(0x100, 0x2C));
  ASSERT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  EXPECT_EQ(iap.calls, (std::vector<std::string>{PrimarySearch(), "Identify", "DevInfo 1",
                                                 "Erase 1000 16", "Program 256 1 1000", "DevInfo 1",
                                                 "Verify 256 1 1000", "End"}));
}

TEST(FlashRangeTest, ImageMustEndAtTheLastBlockAddress) {
  struct Row {
    std::uint16_t start;
    std::uint32_t length;
    bool fits;
  };
  // The limit is on the end, start plus length, which may reach 0x100000 but not pass it. 0x1000 +
  // 0xFF000 and 0xFFF0 + 0xF0010 both give exactly 0x100000 and fit, although their lengths
  // differ.
  const Row rows[] = {
      {0x1000, 0xFF000, true},   // ends exactly at 0xFFFFF
      {0x1000, 0xFF001, false},  // the word padding crosses it
      {0x1000, 1056768, false},  // wrapped the block address into 0x0000-0x1000
      {0, 0xFF000, true},        // 0 is 0x1000
      {0, 0xFF004, false},      {0xFFF0, 0xF0010, true},
      {0x1001, 16, false},  // no block frame names it
  };
  for (const Row& r : rows) {
    // FlashRangeProblem returns an empty optional when the range is acceptable, hence the
    // negation.
    EXPECT_EQ(!FlashRangeProblem(r.start, r.length).has_value(), r.fits)
        << std::hex << r.start << " + " << r.length;
  }
}

// Every way the sequence can fail shows exactly one box, in the language of
// the moment, and leaves UpgradeBusy at 0.
struct FailureRow {
  const char* name;
  // A plain function pointer cannot carry a capture, so a row can reach the fakes only through the
  // fixture it is given.
  void (*arrange)(TargetTest&);
  const char* zh;
  const char* en;
  // Chinese needs no such field: its caption is "Error" in each row, even for NoDevice, which is
  // captioned "Info" in English.
  const char* enCaption;
  bool erased;  // the erase command went out
  // Kept apart from erased because a refused End comes after the erase and yet sends no StopTimer
  // event.
  bool timerStopped;
};

class TargetFailureTest : public TargetTest,
                          public ::testing::WithParamInterface<std::tuple<FailureRow, int>> {};

TEST_P(TargetFailureTest, ShowsOneMessageAndClearsBusy) {
  const auto& [row, language] = GetParam();
  row.arrange(*this);
  // Set after arrange, so that a row installing a package built with language 0 cannot replace the
  // language under test.
  state.UiLanguage = language;

  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);

  const bool chinese = language != 0;
  const auto messages = ui.Messages();
  // This has to be an ASSERT: the checks below index messages[0], which is undefined on an empty
  // vector.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, chinese ? row.zh : row.en);
  EXPECT_EQ(messages[0].caption, chinese ? "Error" : row.enCaption);
  EXPECT_TRUE(messages[0].ownedByDialog);
  EXPECT_EQ(messages[0].englishButtons, !chinese);
  EXPECT_EQ(iap.Count("Erase") > 0, row.erased);
  const auto events = ui.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), UiEvent::StopTimer()),
            row.timerStopped ? 1 : 0);
  // A flag left at 1 would make OnStart refuse the next run.
  EXPECT_EQ(ctx.UpgradeBusy.load(), 0);
}

// A fallback of 0 refuses the call every time, so a retry cannot rescue the row. NeverIdentifies
// depends on this: with a single queued 0 the sequence would go on to the secondary pair and
// succeed.
const FailureRow kFailureRows[] = {
    {"NoDevice", [](TargetTest& t) { t.iap.chipSearch = [](auto, auto) { return 0; }; },
     "设备未连接!", "Device not connected!", "Info", false, false},
    {"NeverIdentifies", [](TargetTest& t) { t.iap.identify.fallback = 0; }, "该设备不支持固件下载!",
     "This device does not support firmware download!", "Error", false, false},
    {"NoDeviceInformation", [](TargetTest& t) { t.iap.devInfo.fallback = 0; }, "获取设备信息失败!",
     "Failed to connect to device!", "Error", false, false},
    {"DescriptorRefused",
     [](TargetTest& t) {
       t.state.Settings.SetDescriptor = 1;
       // 18 lies within the 32-byte descriptor field, so the length passes and the refusal comes
       // from the device call itself.
       t.state.Settings.DescriptorLength = 18;
       t.iap.setDevChr.fallback = 0;
     },
     "设置USB描述符失败!", "Failed to set USB descriptor!", "Error", false, false},
    {"IdentifiersRefused",
     [](TargetTest& t) {
       // Without this switch the identifiers are never sent, and the scripted refusal below would
       // not be reached.
       t.state.Settings.SetIds = 1;
       t.iap.setVidPid.fallback = 0;
     },
     "设置VID PID失败!", "Failed to set VID PID!", "Error", false, false},
    {"HexUnreadable",
     [](TargetTest& t) {
       auto d = Description(0, kTargetDongleBit);
       d.imageFormat = 0;
       // The line opens like an Intel HEX record and then turns into characters that are not hex
       // digits, so it is the conversion that fails.
       const std::string text = ":10000000 not hex\r\n";
       t.Install(d, std::vector<std::uint8_t>(text.begin(), text.end()));
     },
     "HEX转BIN失败!", "HEX to BIN failed!", "Error", false, false},
    {"OtherGeneration",
     [](TargetTest& t) { t.Install(Description(0, kTargetDongleBit), BinaryImage(0x100, 0x3C)); },
     "固件版本不匹配!", "Firmware version does not match!", "Error", false, false},
    {"EraseRefused", [](TargetTest& t) { t.iap.erase.fallback = 0; }, "擦除失败!", "Erase failed!",
     "Error", true, true},
    {"ProgramRefused", [](TargetTest& t) { t.iap.program.fallback = 0; }, "下载失败!",
     "Download failed!", "Error", true, true},
    {"VerifyRefused", [](TargetTest& t) { t.iap.verify.fallback = 0; }, "校验失败!",
     "Verification failed!", "Error", true, true},
    {"EndRefused", [](TargetTest& t) { t.iap.end.fallback = 0; }, "结束下载流程失败!",
     "Failed to end the download process!", "Error", true, false},
    {"StartAddressOffTheBlockGrid",
     [](TargetTest& t) {
       auto d = Description(0, kTargetDongleBit);
       // 0x1008 is a multiple of 8 but not of 16. The end, 0x1008 + 0x100, is far below the limit,
       // so the start alone causes the refusal.
       d.startAddress = 0x1008;
       t.Install(d, BinaryImage(0x100, 0x2C));
     },
     "固件地址超出范围!", "Firmware image address out of range!", "Error", false, false},
    {"ImagePastTheLastBlockAddress",
     [](TargetTest& t) { t.Install(Description(0, kTargetDongleBit), BinaryImage(1056768, 0x2C)); },
     "固件地址超出范围!", "Firmware image address out of range!", "Error", false, false},
    {"ImageLongerThanTheBuffer",
     [](TargetTest& t) { t.SetImageLength(static_cast<std::uint32_t>(kMaxImageLength + 1)); },
     "固件长度超出范围!", "Firmware image length out of range!", "Error", false, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, TargetFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kFailureRows),
                                            ::testing::Values(0, 1)),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores here and requires
                           // unique names. The suffix separates a row's two runs, as in
                           // NoDevice_en and NoDevice_zh.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) != 0 ? "_zh" : "_en");
                         });

TEST_F(TargetTest, NoDeviceSearchesEachPairOnceWithOneWait) {
  iap.chipSearch = [](auto, auto) { return 0; };
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);
  EXPECT_EQ(iap.calls, (std::vector<std::string>{PrimarySearch(), SecondarySearch()}));
  // The one wait belongs to the secondary attempt. A secondary search that finds nothing ends the
  // sequence at once instead of using up the remaining attempts.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2000)}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Device not connected!"}));
}

TEST_F(TargetTest, PrimaryFoundButNotIdentifiedMovesToTheSecondaryPair) {
  // The primary device uses up the single queued refusal, so the secondary device is identified by
  // the fallback answer on its first attempt.
  iap.identify.queue = {0};
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  EXPECT_EQ(iap.Count(PrimarySearch()), 1);
  EXPECT_EQ(iap.Count(SecondarySearch()), 1);
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_TRUE(ui.Messages().empty());
}

TEST_F(TargetTest, PrimaryWithoutDeviceInformationMovesToTheSecondaryPair) {
  iap.devInfo.queue = {0};
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  EXPECT_EQ(iap.Count(PrimarySearch()), 1);
  EXPECT_EQ(iap.Count(SecondarySearch()), 1);
  EXPECT_EQ(waits.size(), 1u);
}

TEST_F(TargetTest, SecondaryDeviceGoneInTheSecondAttempt) {
  int searches = 0;
  iap.chipSearch = [&searches](std::uint16_t vid, auto) {
    // The && short-circuits, so only searches for the secondary pair raise the counter: the first
    // finds the device, the second does not. That makes two waits, one for each secondary attempt.
    return vid == kSecondaryVid && ++searches == 1 ? 1 : 0;
  };
  iap.identify.fallback = 0;
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Device not connected!"}));
}

// Ten counted attempts, failing alternately; the last failure names the cause.
TEST_F(TargetTest, TenAttemptsAndTheLastFailureDecides) {
  struct Case {
    bool identificationFirst;
    const char* message;
  };
  for (const Case c : {Case{true, "Failed to connect to device!"},
                       Case{false, "This device does not support firmware download!"}}) {
    SCOPED_TRACE(c.message);
    // Assigning a fresh fake clears the queues, the fallbacks and the call log in place, so ctx
    // keeps driving the same object.
    iap = FakeIap();
    ui.Clear();
    waits.clear();
    iap.chipSearch = [](std::uint16_t vid, auto) { return vid == kSecondaryVid ? 1 : 0; };
    iap.devInfo.fallback = 0;  // whenever identification passes, information fails
    // With identificationFirst true, attempts 0, 2, 4, 6 and 8 queue a 0 and fail at
    // identification, while the odd ones pass it and fail on device information, so attempt 9
    // reports the connection message. With false the roles swap and attempt 9 fails at
    // identification.
    for (int attempt = 0; attempt < 10; ++attempt)
      iap.identify.queue.push_back((attempt % 2 == 0) == c.identificationFirst ? 0 : 1);

    EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);
    EXPECT_EQ(iap.Count(SecondarySearch()), 10);
    EXPECT_EQ(iap.Count("Identify"), 10);
    EXPECT_EQ(waits, std::vector<milliseconds>(10, milliseconds(2000)));
    EXPECT_EQ(Messages(), (std::vector<std::string>{c.message}));
    EXPECT_EQ(iap.Count("Erase"), 0);
  }
}

TEST_F(TargetTest, FoundInTheTenthAttemptStillUpgrades) {
  iap.chipSearch = [](std::uint16_t vid, auto) { return vid == kSecondaryVid ? 1 : 0; };
  // Nine refusals leave the tenth attempt to the fallback, which passes. That attempt waits as
  // well, which gives ten waits and not nine.
  iap.identify.queue = std::deque<int>(9, 0);
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  EXPECT_EQ(waits.size(), 10u);
}

TEST(EraseCountTest, RoundsToBlocksInFourKilobyteUnits) {
  // Up to 0x30000 the count grows in steps of 16 units (64 KB): 0x10001 bytes need a second step
  // and give 32. One byte past 0x30000 adds only 4 units (16 KB), so 0x30001 gives 48 + 4 = 52.
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {0, 0},        {1, 16},       {0x10000, 16},   {0x10001, 32},  {0x30000, 48},
      {0x30001, 52}, {0x40000, 64}, {0x200000, 512}, {0x1FFFC3, 512}};
  for (const auto& [length, count] : cases) {
    EXPECT_EQ(EraseCount(length), count) << std::hex << length;
  }
}

TEST_F(TargetTest, HexImageIsSizedFromItsLowestAddress) {
  std::vector<std::uint8_t> data = BinaryImage(0x2000, 0x2C);
  const std::string text = HexText(0x3000, data);
  auto d = Description(0, kTargetDongleBit);
  d.imageFormat = 0;
  Install(d, std::vector<std::uint8_t>(text.begin(), text.end()));

  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1) << ::testing::PrintToString(Messages());
  // The library converts the text itself: it gets the text, not the flat image.
  EXPECT_EQ(iap.calls[3], "Erase 1000 16");
  // The size is that of the text, and the 0 after it is the image format, where the binary images
  // above send 1.
  EXPECT_EQ(iap.calls[4], "Program " + std::to_string(text.size()) + " 0 1000");

  // The identification byte is the one at address 0x3008.
  data[8] = 0x3C;
  const std::string other = HexText(0x3000, data);
  Install(d, std::vector<std::uint8_t>(other.begin(), other.end()));
  iap.calls.clear();
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);
  // The recorded messages are not cleared between the two runs, so finding exactly one also proves
  // that the first run showed none.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Firmware version does not match!"}));
  EXPECT_EQ(iap.Count("Erase"), 0);
}

TEST_F(TargetTest, GenerationIsTheHighNibbleOnly) {
  iap.chipCode0 = 0x2F;  // low nibble differs from the image's 0x2C
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
}

TEST_F(TargetTest, RewritesAreSentOnlyWhenEnabled) {
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  EXPECT_EQ(iap.Count("SetDevCHR") + iap.Count("SetVIDPID"), 0);

  PackageSettings& s = state.Settings;
  s.SetDescriptor = 1;
  s.DescriptorLength = 32;
  // Consecutive values make a shifted, repeated or dropped byte visible in the comparison below.
  for (std::size_t i = 0; i < s.Descriptor.size(); ++i)
    s.Descriptor[i] = static_cast<std::uint8_t>(i + 1);
  s.SetIds = 1;
  s.NewVid = 0xBEEF;
  s.NewPid = 0x0042;
  iap.calls.clear();
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  // Calls 0 to 2 are the search, Identify and DevInfo. The rewrites must come after the device is
  // selected and before its flash is erased.
  EXPECT_EQ(std::vector<std::string>(iap.calls.begin() + 3, iap.calls.begin() + 6),
            (std::vector<std::string>{"SetDevCHR 1 32", "SetVIDPID beef:0042", "Erase 1000 16"}));
  EXPECT_EQ(iap.lastDescriptor,
            std::vector<std::uint8_t>(s.Descriptor.begin(), s.Descriptor.end()));
}

// The header's descriptor field holds 32 bytes; a longer length would send
// bytes the package never specified.
TEST_F(TargetTest, DescriptorLongerThanItsFieldIsRefusedUnsent) {
  state.Settings.SetDescriptor = 1;
  // The test above sends a length of 32, so the two tests together pin both sides of the limit.
  state.Settings.DescriptorLength = 33;
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);
  EXPECT_EQ(iap.Count("SetDevCHR"), 0);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Failed to set USB descriptor!"}));
}

TEST_F(TargetTest, StartPositionFollowsTheTargetWhenKeyboardsTakePart) {
  struct Case {
    std::uint8_t targets;
    TargetType target;
    int position;
    bool finished;
  };
  // The package's keyboard bits decide first: in the second row KeyboardB is upgraded with only
  // the dongle bit set, so the bar starts at 0 and finishes. With a keyboard bit set, keyboard A
  // starts at 0, keyboard B at 30 and the dongle at 50.
  const Case cases[] = {
      {kTargetDongleBit, TargetType::Dongle, 0, true},
      {kTargetDongleBit, TargetType::KeyboardB, 0, true},
      {kTargetKeyboardABit, TargetType::KeyboardA, 0, false},
      {kTargetKeyboardBBit, TargetType::KeyboardB, 30, false},
      {kTargetKeyboardABit | kTargetDongleBit, TargetType::Dongle, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.target) * 100 + c.targets);
    Install(Description(0, c.targets), BinaryImage(0x100, 0x2C));
    ui.Clear();
    iap.calls.clear();
    ASSERT_EQ(UpgradeTarget(ctx, c.target), 1);
    std::vector<UiEvent> expected{UiEvent::Progress(ProgressMode::Restart, c.position)};
    if (c.finished) expected.push_back(UiEvent::Progress(ProgressMode::Finish, 100));
    EXPECT_EQ(ui.Events(), expected);
    EXPECT_EQ(iap.calls[2], "DevInfo " + std::to_string(static_cast<int>(c.target)));
  }
}

// The buffer's bound is inclusive: an image that fills it is refused for
// where it would end (past the last address a block frame names, wrapping
// into the boot area), not for its length.
TEST_F(TargetTest, ImageFillingTheBufferExactlyIsRefusedForItsEndNotItsLength) {
  Install(Description(0, kTargetDongleBit), BinaryImage(kMaxImageLength, 0x2C));
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Firmware image address out of range!"}));
  EXPECT_EQ(iap.Count("Erase"), 0);
}

TEST_F(TargetTest, ImageEndingAtTheLastBlockAddressIsAccepted) {
  Install(Description(0, kTargetDongleBit), BinaryImage(0x100000 - 0x1000, 0x2C));
  EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 1);
  // 0xFF000 bytes are 255 units of 4 KB, which round up to 256.
  EXPECT_EQ(iap.calls[3], "Erase 1000 256");
}

TEST_F(TargetTest, OversizeImageIsRefusedBeforeTheDeviceIsTouched) {
  // 0xFFFFFFFF would wrap round to a small number if anything were added to it in 32 bits before
  // the comparison.
  for (std::uint32_t length : {static_cast<std::uint32_t>(kMaxImageLength + 1), 0xFFFFFFFFu}) {
    SetImageLength(length);
    iap.calls.clear();
    EXPECT_EQ(UpgradeTarget(ctx, TargetType::Dongle), 0);
    // Not even a search is logged, so the length is checked before the first library call.
    EXPECT_TRUE(iap.calls.empty());
  }
}

}  // namespace
}  // namespace kez::test
