/*
 * Exercises the loaders that copy a scrambled resource into PackageState::ImageBuffer, unscramble
 * it, check its magic and report through the UI. Tests put resources into a map by id, call
 * LoadPackage or LoadKeyboardImage, and then compare the recorded UI events, the settings, the
 * flags and the buffer. A package load also takes over language, settings and targets, while a
 * keyboard slot load replaces the buffer alone. Both share that one buffer, so the latest load
 * decides what it holds. The last tests cover truncated resources and loads limited to the header
 * and image.
 */
#include "package_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package_header.h"
#include "support/map_resources.h"
#include "support/recording_ui.h"
#include "test_packages.h"

namespace kez {
namespace {

using test::UiEvent;

// The two Chinese rejection texts differ in the final exclamation mark, so a test can tell which
// loader spoke. The English text is the same for both.
const std::string kRejectedPackageZh = "资源解压失败";
const std::string kRejectedSlotZh = "资源解压失败!";
const std::string kRejectedEn = "Resource decompression failed!";
const std::string kStatusZh = "正在升级中请勿断电!!";
const std::string kStatusEn = "Please do not unplug the dongle after you click start!!";

// Bytes climb by 7 modulo 256, so Image(100, 1) starts 1, 8, 15. As 7 is odd, 256 bytes in a row
// all differ, and an image copied from a slightly wrong offset does not match.
std::vector<std::uint8_t> Image(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(seed + i * 7);
  return image;
}

// The resource is already scrambled and padded to the full buffer size, although its image is just
// 100 bytes long.
std::vector<std::uint8_t> PackageWith(std::uint8_t language, std::uint8_t targets) {
  PackageDescription d = test::DistinctDescription();
  d.language = language;
  d.targets = targets;
  return BuildResource(d, Image(100, 1));
}

std::vector<std::uint8_t> WithBadMagic() {
  auto plain = BuildPlainPackage(test::DistinctDescription(), Image(100, 1));
  // Changed before scrambling, so that unscrambling yields exactly this wrong byte; the other
  // three magic bytes stay correct.
  plain[3] = 0x59;
  return test::Scrambled(plain);
}

// Googletest builds a new fixture for each test and each parameter, so state, events and resources
// do not carry over. Within one test they do, which the tests that load repeatedly depend on.
struct LoaderFixture : ::testing::Test {
  PackageState state;
  test::RecordingUi ui;
  test::MapResources resources;

  // Settings and flags from an earlier load, to show what a failure keeps.
  void Preload() {
    // The other settings keep their initial values, which is why the check below can expect
    // SecondaryVid to be 0.
    state.Settings.ChipType = 0x77;
    state.Settings.PrimaryVid = 0x1111;
    state.DongleEnabled = 0;
    state.KeyboardAEnabled = 1;
    state.KeyboardBEnabled = 0;
  }
  // Must follow Preload. The language is a parameter because Preload does not set it; each test
  // picks its own.
  void ExpectPreloadedStateKept(int language) {
    EXPECT_EQ(state.UiLanguage.load(), language);
    EXPECT_EQ(state.Settings.ChipType, 0x77);
    EXPECT_EQ(state.Settings.PrimaryVid, 0x1111);
    EXPECT_EQ(state.Settings.SecondaryVid, 0);
    EXPECT_EQ(state.DongleEnabled.load(), 0);
    EXPECT_EQ(state.KeyboardAEnabled.load(), 1);
    EXPECT_EQ(state.KeyboardBEnabled.load(), 0);
  }
};

// --- rejected Magic -------------------------------------------------------

struct RejectCase {
  bool slot;     // LoadKeyboardImage instead of LoadPackage
  int language;  // UiLanguage before the call
  std::string text;
  // Both flags go unchanged into the expected message event, next to the text. In the cases below
  // Chinese messages are owned, and English ones are not owned but have English buttons.
  bool owned;
  bool englishButtons;
  friend std::ostream& operator<<(std::ostream& out, const RejectCase& c) {
    return out << (c.slot ? "slot" : "package") << ", UiLanguage " << c.language;
  }
};

// LoaderFixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class RejectedMagic : public LoaderFixture, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedMagic, ShowsTheTextAndKeepsSettingsFlagsAndLanguage) {
  const RejectCase& c = GetParam();
  Preload();
  state.UiLanguage = c.language;
  const auto resource = WithBadMagic();
  // Slot 0 in the call below looks up the keyboard A id, so the bad resource must be stored there.
  resources.Set(c.slot ? kKeyboardAResourceId : kPackageResourceId, resource);

  const int result =
      c.slot ? LoadKeyboardImage(state, ui, resources, 0) : LoadPackage(state, ui, resources);

  EXPECT_EQ(result, 0);
  // Comparing the whole event list also shows that no status text was set before or after the
  // message.
  EXPECT_EQ(ui.Events(),
            (std::vector<UiEvent>{UiEvent::Message(c.text, "Error", c.owned, c.englishButtons)}));
  ExpectPreloadedStateKept(c.language);
  // ImageBuffer holds the rejected bytes, unscrambled.
  auto unscrambled = resource;
  Unscramble(unscrambled);
  EXPECT_EQ(state.ImageBuffer, unscrambled);
}

// UiLanguage 2 expects the Chinese text as well: 0 selects English, and other values count as
// Chinese.
INSTANTIATE_TEST_SUITE_P(Loaders, RejectedMagic,
                         ::testing::Values(RejectCase{false, 1, kRejectedPackageZh, true, false},
                                           RejectCase{false, 2, kRejectedPackageZh, true, false},
                                           RejectCase{false, 0, kRejectedEn, false, true},
                                           RejectCase{true, 1, kRejectedSlotZh, true, false},
                                           RejectCase{true, 0, kRejectedEn, false, true}));

TEST_F(LoaderFixture, ResourceScrambledWithAnotherKeyIsRejected) {
  auto plain = BuildPlainPackage(test::DistinctDescription(), Image(10, 1));
  // Applying Unscramble to plain bytes with a different key yields a resource that the loader's
  // own key cannot turn back, so the magic check fails.
  Unscramble(plain, "ZZZZ-9999-YYYY-8888");
  resources.Set(kPackageResourceId, plain);
  state.UiLanguage = 0;
  EXPECT_EQ(LoadPackage(state, ui, resources), 0);
  EXPECT_EQ(ui.Events(),
            (std::vector<UiEvent>{UiEvent::Message(kRejectedEn, "Error", false, true)}));
}

TEST_F(LoaderFixture, RejectionAtStartUpFollowsTheSystemLanguageNotThePackage) {
  // A Chinese package that cannot be read still speaks English on an English system.
  auto plain = BuildPlainPackage(test::DistinctDescription(), Image(10, 1));
  // Breaks the magic but leaves the language byte at 1, so the English text can come only from
  // UiLanguage.
  plain[0] = 0;
  resources.Set(kPackageResourceId, test::Scrambled(plain));
  state.UiLanguage = 0;
  EXPECT_EQ(LoadPackage(state, ui, resources), 0);
  // at() throws if no message was shown, which fails the test instead of reading past an empty
  // list.
  EXPECT_EQ(ui.Messages().at(0).text, kRejectedEn);
}

// --- missing or oversized resources ---------------------------------------

struct BadResourceCase {
  bool slot;
  bool present;  // false: the id is missing
  int language;
  std::string text;
  bool owned;
  bool englishButtons;
  friend std::ostream& operator<<(std::ostream& out, const BadResourceCase& c) {
    return out << (c.slot ? "slot" : "package") << (c.present ? " oversized" : " missing")
               << ", UiLanguage " << c.language;
  }
};

// Missing and oversized resources are refused before the buffer is touched. That differs from a
// bad magic, which is found after the bytes have been copied and unscrambled.
class BadResource : public LoaderFixture, public ::testing::WithParamInterface<BadResourceCase> {};

TEST_P(BadResource, IsReportedAsRejectedAndCopiesNothing) {
  const BadResourceCase& c = GetParam();
  Preload();
  state.UiLanguage = c.language;
  // Marks the whole buffer, which has its full size before the first load, so that even
  // zero-filling it would be noticed.
  std::fill(state.ImageBuffer.begin(), state.ImageBuffer.end(), 0x5A);
  // Matches slot index 1 in the call below, which looks up keyboard B.
  const int id = c.slot ? kKeyboardBResourceId : kPackageResourceId;
  if (c.present) {
    // PackageWith gives exactly the largest accepted size, so a single extra byte is enough to be
    // refused.
    auto oversized = PackageWith(1, 0x0D);
    oversized.push_back(0);  // one byte past 2,097,152
    resources.Set(id, oversized);
  }
  // The other ids are fine, so only the one looked up can fail.
  for (int other : {kPackageResourceId, kKeyboardAResourceId, kKeyboardBResourceId})
    if (other != id) resources.Set(other, PackageWith(1, 0x0D));

  const int result =
      c.slot ? LoadKeyboardImage(state, ui, resources, 1) : LoadPackage(state, ui, resources);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(ui.Events(),
            (std::vector<UiEvent>{UiEvent::Message(c.text, "Error", c.owned, c.englishButtons)}));
  ExpectPreloadedStateKept(c.language);
  ASSERT_EQ(state.ImageBuffer.size(), kImageBufferSize);
  EXPECT_EQ(std::count(state.ImageBuffer.begin(), state.ImageBuffer.end(), 0x5A),
            static_cast<std::ptrdiff_t>(kImageBufferSize));
}

// The expected texts are those of a bad magic: the user sees no difference between a missing, an
// oversized and an unreadable resource.
INSTANTIATE_TEST_SUITE_P(
    Loaders, BadResource,
    ::testing::Values(BadResourceCase{false, false, 1, kRejectedPackageZh, true, false},
                      BadResourceCase{false, true, 1, kRejectedPackageZh, true, false},
                      BadResourceCase{false, false, 0, kRejectedEn, false, true},
                      BadResourceCase{false, true, 0, kRejectedEn, false, true},
                      BadResourceCase{true, false, 1, kRejectedSlotZh, true, false},
                      BadResourceCase{true, true, 0, kRejectedEn, false, true}));

TEST_F(LoaderFixture, ShortResourceLoadsAsIfZeroPadded) {
  const auto full = PackageWith(0, 0x01);
  // Keeps 161 bytes, the full header and the full 100-byte image, so what is cut off is padding.
  const std::vector<std::uint8_t> shortResource(full.begin(), full.begin() + kHeaderLength + 100);
  resources.Set(kPackageResourceId, shortResource);
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  const auto loadedShort = state.ImageBuffer;

  // The working buffer is zero-filled first: the tail is unscrambled zeros,
  // never leftovers of an earlier load.
  std::vector<std::uint8_t> padded = shortResource;
  // The zeros are added before unscrambling, in the same order as in the loader; adding them
  // afterwards would give a different tail.
  padded.resize(kImageBufferSize, 0);
  Unscramble(padded);
  EXPECT_EQ(loadedShort, padded);
}

// --- successful loads -----------------------------------------------------

TEST_F(LoaderFixture, PackageSettingsStatusAndImageBufferFollowThePackage) {
  const PackageDescription d = test::DistinctDescription();
  const auto image = Image(300, 9);
  const auto resource = BuildResource(d, image);
  resources.Set(kPackageResourceId, resource);
  // Starts in English while the package says 1. The Chinese status below shows that the package's
  // language is taken over before the status text is chosen.
  state.UiLanguage = 0;

  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  EXPECT_EQ(ui.Events(), (std::vector<UiEvent>{UiEvent::Status(kStatusZh)}));
  EXPECT_EQ(state.UiLanguage.load(), 1);
  EXPECT_EQ(state.Settings, d.settings);
  // Covers the padding after the image as well, since both sides are full-size packages.
  EXPECT_EQ(state.ImageBuffer, BuildPlainPackage(d, image));
}

struct LanguageCase {
  std::uint8_t languageByte;
  std::string status;
  friend std::ostream& operator<<(std::ostream& out, const LanguageCase& c) {
    // A std::uint8_t would be streamed as a character, so it is converted to print as a number.
    return out << "Language " << int(c.languageByte);
  }
};

class PackageLanguage : public LoaderFixture, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(PackageLanguage, LanguageByteBecomesUiLanguage) {
  const LanguageCase& c = GetParam();
  resources.Set(kPackageResourceId, PackageWith(c.languageByte, 0x0D));
  // The package's language must win over either system language, so both starting values are
  // tried.
  for (int systemLanguage : {0, 1}) {
    state.UiLanguage = systemLanguage;
    // Drops the status event of the previous round; otherwise the exact comparison below would see
    // two.
    ui.Clear();
    ASSERT_EQ(LoadPackage(state, ui, resources), 1);
    EXPECT_EQ(state.UiLanguage.load(), c.languageByte);
    EXPECT_EQ(ui.Events(), (std::vector<UiEvent>{UiEvent::Status(c.status)}));
  }
}

// Bytes 2 and 255 are stored in UiLanguage as they are, not reduced to 1, and still select the
// Chinese status.
INSTANTIATE_TEST_SUITE_P(Bytes, PackageLanguage,
                         ::testing::Values(LanguageCase{0, kStatusEn}, LanguageCase{1, kStatusZh},
                                           LanguageCase{2, kStatusZh},
                                           LanguageCase{255, kStatusZh}));

// The expected flags are 0 or 1: dongle from bit 0, keyboard A from bit 2 and keyboard B from bit
// 3.
struct TargetsCase {
  std::uint8_t targets;
  int dongle, keyboardA, keyboardB;
  friend std::ostream& operator<<(std::ostream& out, const TargetsCase& c) {
    return out << "Targets " << int(c.targets);
  }
};

class PackageTargets : public LoaderFixture, public ::testing::WithParamInterface<TargetsCase> {};

TEST_P(PackageTargets, BitsZeroTwoAndThreeSetTheFlags) {
  const TargetsCase& c = GetParam();
  resources.Set(kPackageResourceId, PackageWith(0, c.targets));
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  EXPECT_EQ(state.DongleEnabled.load(), c.dongle);
  EXPECT_EQ(state.KeyboardAEnabled.load(), c.keyboardA);
  EXPECT_EQ(state.KeyboardBEnabled.load(), c.keyboardB);
}

// 0x02 and 0xF2 contain none of the three used bits and set nothing, while 0x0D is exactly those
// three. 0xFF shows that the unused bits do no harm.
INSTANTIATE_TEST_SUITE_P(Bytes, PackageTargets,
                         ::testing::Values(TargetsCase{0x00, 0, 0, 0}, TargetsCase{0x01, 1, 0, 0},
                                           TargetsCase{0x02, 0, 0, 0}, TargetsCase{0x04, 0, 1, 0},
                                           TargetsCase{0x08, 0, 0, 1}, TargetsCase{0x0D, 1, 1, 1},
                                           TargetsCase{0xF2, 0, 0, 0}, TargetsCase{0xFF, 1, 1, 1}));

// A load can set a flag but not reset it: after targets 0x0D, a package with targets 0x00 leaves
// the flags at 1. A caller that wants the flags of one package alone must start from cleared ones.
TEST_F(LoaderFixture, FlagsAreNeverCleared) {
  resources.Set(kPackageResourceId, PackageWith(0, 0x0D));
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  resources.Set(kPackageResourceId, PackageWith(0, 0x00));
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  EXPECT_EQ(state.DongleEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardAEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardBEnabled.load(), 1);
}

TEST_F(LoaderFixture, LoadingTheSamePackageAgainChangesNothing) {
  resources.Set(kPackageResourceId, PackageWith(1, 0x05));
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  // These are copies, not references, so the second load cannot change what it is compared with. A
  // load that unscrambled the buffer again without copying the resource afresh would show up here.
  const auto buffer = state.ImageBuffer;
  const auto settings = state.Settings;
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  EXPECT_EQ(state.ImageBuffer, buffer);
  EXPECT_EQ(state.Settings.Descriptor, settings.Descriptor);
  EXPECT_EQ(state.Settings.PrimaryVid, settings.PrimaryVid);
}

TEST_F(LoaderFixture, MaximumImageLengthFillsTheBufferExactly) {
  PackageDescription d = test::DistinctDescription();
  const auto image = Image(kMaxImageLength, 3);
  resources.Set(kPackageResourceId, BuildResource(d, image));
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  EXPECT_EQ(ReadHeader(state.ImageBuffer)->imageLength, kMaxImageLength);
  // ImageDataOf cuts the image at the end of the buffer, so getting the full length back shows
  // that header and image fit together.
  EXPECT_EQ(ImageDataOf(state.ImageBuffer).size(), kMaxImageLength);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), state.ImageBuffer.begin() + kHeaderLength));
}

// --- keyboard slots -------------------------------------------------------

struct SlotCase {
  int slot;
  int resourceId;
  friend std::ostream& operator<<(std::ostream& out, const SlotCase& c) {
    return out << "slot " << c.slot;
  }
};

class KeyboardSlot : public LoaderFixture, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(KeyboardSlot, SelectsTheResourceAndTouchesNothingButImageBuffer) {
  const SlotCase& c = GetParam();
  // Slot headers that disagree with the package everywhere from byte 4 on.
  PackageDescription slotA = test::DistinctDescription();
  slotA.language = 0;
  slotA.targets = 0x02;
  slotA.settings.ChipType = 0x99;
  slotA.settings.PrimaryVid = 0xAAAA;
  // B starts as a copy of A; its start address and its image, 700 bytes instead of 500 and with
  // another seed, tell the two apart.
  PackageDescription slotB = slotA;
  slotB.startAddress = 0x4000;
  const auto imageA = Image(500, 0x10);
  const auto imageB = Image(700, 0x20);
  resources.Set(kPackageResourceId, PackageWith(1, 0x0D));
  resources.Set(kKeyboardAResourceId, BuildResource(slotA, imageA));
  resources.Set(kKeyboardBResourceId, BuildResource(slotB, imageB));

  // The package goes first, so that there are settings, flags and a language of 1 which the slot
  // load could wrongly overwrite with its own header.
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  const PackageSettings settings = state.Settings;
  ui.Clear();

  ASSERT_EQ(LoadKeyboardImage(state, ui, resources, c.slot), 1);
  EXPECT_EQ(KeyboardSlotResourceId(c.slot), c.resourceId);
  // A successful slot load is silent, whereas LoadPackage sets the status text.
  EXPECT_TRUE(ui.Events().empty());
  if (c.resourceId == kKeyboardAResourceId) {
    EXPECT_EQ(state.ImageBuffer, BuildPlainPackage(slotA, imageA));
  } else {
    EXPECT_EQ(state.ImageBuffer, BuildPlainPackage(slotB, imageB));
  }
  EXPECT_EQ(state.UiLanguage.load(), 1);
  EXPECT_EQ(state.Settings, settings);
  EXPECT_EQ(state.DongleEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardAEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardBEnabled.load(), 1);
}

// Slot 0 is keyboard A, and the other numbers tried, including 7 and -1, fall through to keyboard
// B; the slot number is not range-checked.
INSTANTIATE_TEST_SUITE_P(Slots, KeyboardSlot,
                         ::testing::Values(SlotCase{0, 152}, SlotCase{1, 153}, SlotCase{7, 153},
                                           SlotCase{-1, 153}));

TEST_F(LoaderFixture, PackageLoadedAfterASlotBringsThePackageBack) {
  const auto package = PackageWith(0, 0x0D);
  resources.Set(kPackageResourceId, package);
  resources.Set(kKeyboardAResourceId, BuildResource(test::DistinctDescription(), Image(50, 4)));
  // The slot image overwrites ImageBuffer, so a caller that needs the package again has to call
  // LoadPackage.
  ASSERT_EQ(LoadKeyboardImage(state, ui, resources, 0), 1);
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);
  auto plain = package;
  Unscramble(plain);
  EXPECT_EQ(state.ImageBuffer, plain);
}

// A resource cut short loads (its missing tail unscrambles from zeros), but
// does not hold the image its header claims.
TEST_F(LoaderFixture, AResourceCutShortDoesNotHoldItsImage) {
  const std::vector<std::uint8_t> whole = PackageWith(0, kTargetDongleBit);
  struct Case {
    std::size_t keep;  // bytes of the resource kept
    int result;
  };
  // The header takes 61 bytes and the image 100, so 161 bytes are just enough and 160 are one
  // short. With 30 bytes even the header is cut, but the magic and the image length at offset 9
  // are still there.
  const Case cases[] = {{whole.size(), 1}, {61 + 100, 1}, {61 + 99, 0}, {30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    resources.Set(kPackageResourceId,
                  std::vector<std::uint8_t>(whole.begin(), whole.begin() + c.keep));
    // Messages pile up over the rounds, so the check below compares with the count before this
    // one.
    const std::size_t shown = ui.Messages().size();
    ASSERT_EQ(LoadPackage(state, ui, resources), 1);  // the Magic is still there
    // Needs the load above: the length claimed by the header comes from that load, and the check
    // sets it against the size of the resource.
    EXPECT_EQ(CheckResourceHoldsImage(state, ui, resources, kPackageResourceId), c.result);
    ASSERT_EQ(ui.Messages().size(), shown + (c.result == 1 ? 0 : 1));
    if (c.result == 0) {
      // The package's language byte is 0 and the load has made it the UI language, hence the
      // English text.
      EXPECT_EQ(ui.Messages().back().text, kRejectedEn);
    }
  }
}

// An upgrade loads only the header and the image: those bytes are exactly a
// whole load's, the padding is zeroed rather than unscrambled, and a
// resource a whole load refuses, or whose header claims more than the
// buffer, is loaded whole. The header alone (PeekHeader) is accepted exactly
// when a load is.
TEST_F(LoaderFixture, ImageOnlyLoadsHoldTheHeaderAndImageOfAWholeLoad) {
  auto plain = BuildPlainPackage(test::DistinctDescription(), Image(100, 1));
  // Lies 7 bytes past the image. A whole load keeps this byte, but an image-only load must leave
  // zero there.
  plain[kHeaderLength + 100 + 7] = 0x77;  // padding that does not unscramble to zeros
  const auto padded = test::Scrambled(plain);
  auto huge = plain;
  // Sets the top byte of the little-endian length, so 100 becomes 16,777,316, far more than the
  // 2,097,152 bytes of the buffer.
  huge[header::kImageLength + 3] = 0x01;  // ImageLength past the buffer
  struct Case {
    const char* name;
    std::vector<std::uint8_t> resource;
    bool imageOnly;  // false: loaded whole
  };
  const Case cases[] = {
      {"padding", padded, true},
      {"cut inside the image", {padded.begin(), padded.begin() + kHeaderLength + 50}, true},
      {"bad magic", WithBadMagic(), false},
      {"image past the buffer", test::Scrambled(huge), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resources.Set(kPackageResourceId, c.resource);
    // A separate state holds the reference result, so the two loads cannot influence each other.
    PackageState whole;
    // This overload takes no UI and returns the outcome as a PackageLoad, whose refusal both kinds
    // of load must agree on.
    const PackageLoad wholeLoad = LoadPackage(whole, resources, LoadExtent::Whole);
    // Without this mark, zeros left by an earlier round could pass for padding that this load
    // cleared.
    std::fill(state.ImageBuffer.begin(), state.ImageBuffer.end(), 0x5A);
    const PackageLoad load = LoadPackage(state, resources, LoadExtent::ImageOnly);
    EXPECT_EQ(load.refusal, wholeLoad.refusal);
    EXPECT_EQ(PeekHeader(resources, kPackageResourceId).has_value(), wholeLoad.Ok());
    if (!c.imageOnly) {
      // In these cases the load falls back to a whole one, so the complete buffer must match, even
      // for the refused magic.
      EXPECT_EQ(state.ImageBuffer, whole.ImageBuffer);
      continue;
    }
    ASSERT_TRUE(load.Ok());
    EXPECT_EQ(state.Settings, whole.Settings);
    // Also right for the cut resource: its header still claims 100 bytes, and the 50 missing ones
    // are unscrambled from zeros as in a whole load.
    const std::size_t used = kHeaderLength + 100;
    EXPECT_TRUE(std::equal(state.ImageBuffer.begin(), state.ImageBuffer.begin() + used,
                           whole.ImageBuffer.begin()));
    EXPECT_TRUE(std::all_of(state.ImageBuffer.begin() + used, state.ImageBuffer.end(),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(PeekHeader(resources, kPackageResourceId)->settings, whole.Settings);
  }
}

}  // namespace
}  // namespace kez
