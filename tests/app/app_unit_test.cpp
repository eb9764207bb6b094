// The window's pure rules: reading device notice names and anchoring.
#include <gtest/gtest.h>

#include <string>

#include "anchor_layout.h"
#include "notice_name.h"
#include "picture_scale.h"

namespace kez {
namespace {

TEST(ReadHexField, ReadsDigitsOfBothCasesAndStopsAtTheFirstNonDigit) {
  struct Case {
    const char* text;
    std::size_t count;
    std::uint16_t expected;
  } cases[] = {
      {"4B45", 4, 0x4B45}, {"4b45", 4, 0x4B45}, {"ffff", 4, 0xFFFF},
      {"0000", 4, 0},      {"04", 2, 4},        {"4B4G", 4, 0},
      {"4B4", 4, 0},       {"", 2, 0},          {"4B45FF", 4, 0x4B45},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadHexField(c.text, 0, c.count), c.expected) << c.text;
  }
}

struct NameCase {
  std::string name;
  std::optional<NoticeIds> expected;
};

TEST(ParseNoticeName, FindsTheFirstOfEachMarker) {
  const NameCase cases[] = {
      {"vhid:kbd&vid_4b45&pid_5a01&mi_04", NoticeIds{0x4B45, 0x5A01, 4}},
      {"\\\\?\\HID#VID_4B45&PID_5A02&MI_04#7&1234&0&0000#{4d1e55b2}", NoticeIds{0x4B45, 0x5A02, 4}},
      {"/dev/hidraw3 vid_4b45 pid_5a01 mi_02", NoticeIds{0x4B45, 0x5A01, 2}},
      // Non-hexadecimal characters where the digits stand read as 0.
      {"VID_4X45&PID_5A01&MI_04", NoticeIds{0, 0x5A01, 4}},
      {"VID_4B45&PID_5A01&MI_4", NoticeIds{0x4B45, 0x5A01, 0}},
      // The first occurrence counts.
      {"VID_1111&VID_4B45&PID_5A01&MI_04", NoticeIds{0x1111, 0x5A01, 4}},
      // A missing marker ignores the notice.
      {"PID_5A01&MI_04", std::nullopt},
      {"VID_4B45&MI_04", std::nullopt},
      {"VID_4B45&PID_5A01", std::nullopt},
      {"", std::nullopt},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(ParseNoticeName(c.name), c.expected) << c.name;
  }
}

TEST(ParseNoticeName, CutsTheNameAt259CharactersBeforeSearching) {
  const std::string pad(259 - 19, 'x');
  // "VID_4B45&PID_5A01&M" fills the name up to 259; "I_04" falls off.
  const std::string cutMarker = pad + "VID_4B45&PID_5A01&MI_04";
  EXPECT_EQ(ParseNoticeName(cutMarker), std::nullopt);
  // Digits cut short read as 0.
  const std::string cutDigits = std::string(259 - 21, 'x') + "MI_04&PID_5A01&VID_4B45";
  ASSERT_TRUE(ParseNoticeName(cutDigits).has_value());
  EXPECT_EQ(ParseNoticeName(cutDigits)->vid, 0);
  // Exactly 259 characters keep everything.
  const std::string fits = std::string(259 - 23, 'x') + "VID_4B45&PID_5A01&MI_04";
  EXPECT_EQ(ParseNoticeName(fits), (NoticeIds{0x4B45, 0x5A01, 4}));
  // A zero byte ends the name.
  EXPECT_EQ(ParseNoticeName(std::string("VID_4B45&PID_5A01\0&MI_04", 24)), std::nullopt);
}

TEST(IsPackageDevice, NeedsInterface4AndEitherPair) {
  PackageSettings s;
  s.PrimaryVid = 0x4B45;
  s.PrimaryPid = 0x5A01;
  s.SecondaryVid = 0x4B46;
  s.SecondaryPid = 0x5A02;
  EXPECT_TRUE(IsPackageDevice({0x4B45, 0x5A01, 4}, s));
  EXPECT_TRUE(IsPackageDevice({0x4B46, 0x5A02, 4}, s));
  EXPECT_FALSE(IsPackageDevice({0x4B45, 0x5A01, 2}, s));
  EXPECT_FALSE(IsPackageDevice({0x4B45, 0x5A01, 0}, s));
  // Pairs do not mix.
  EXPECT_FALSE(IsPackageDevice({0x4B45, 0x5A02, 4}, s));
  EXPECT_FALSE(IsPackageDevice({0x4B46, 0x5A01, 4}, s));
  // A garbled name (ids 0) matches only a package that asks for 0.
  EXPECT_FALSE(IsPackageDevice({0, 0, 4}, s));
  EXPECT_TRUE(IsPackageDevice({0, 0, 4}, PackageSettings{}));
}

TEST(AnchoredPlacement, FollowsTheRegisteredRectangleWithTruncatingShares) {
  const AnchorRect r{10, 20, 110, 52};  // 100 x 32
  struct Case {
    AnchorPercents p;
    int dx, dy;
    AnchorPlacement expected;
  } cases[] = {
      {{0, 0, 0, 0}, 0, 0, {10, 20, 100, 32}},
      {{0, 0, 0, 0}, 57, -40, {10, 20, 100, 32}},
      {{50, 0, 0, 100}, 10, 7, {15, 20, 100, 39}},
      // -3 * 50 / 100 truncates toward zero: -1, not -2.
      {{50, 0, 0, 100}, -3, -5, {9, 20, 100, 27}},
      {{0, 33, 100, 0}, 4, 5, {10, 21, 104, 32}},
      {{0, -50, 0, 0}, 0, 3, {10, 19, 100, 32}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnchoredPlacement(r, c.p, c.dx, c.dy), c.expected) << c.dx << "," << c.dy;
  }
}

TEST(AnchoredPlacement, ProductsWrapIn32Bits) {
  // 42,949,672 * 100 = 4,294,967,200 wraps to -96 in 32 bits; -96 / 100 = 0.
  const AnchorPlacement p = AnchoredPlacement({0, 0, 10, 10}, {100, 0, 0, 0}, 42949672, 0);
  EXPECT_EQ(p.x, 0);
}

}  // namespace
}  // namespace kez

// ---- Pictures at another scale ----------------------------------------------------

namespace {

kez::Picture3 Filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  kez::Picture3 p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.bytes.insert(p.bytes.end(), {r, g, b});
  return p;
}

}  // namespace

TEST(ScaleToDpi, RoundsHalfAwayFromZeroAndScalesFontHeightsToo) {
  struct Case {
    int pixels, dpi, expected;
  };
  for (const Case c : {Case{101, 96, 101}, Case{101, 120, 126}, Case{101, 144, 152},
                       Case{101, 192, 202}, Case{32, 144, 48}, Case{17, 120, 21},
                       Case{-14, 144, -21}, Case{-14, 120, -18}, Case{0, 192, 0}, Case{1, 48, 1}}) {
    EXPECT_EQ(kez::ScaleToDpi(c.pixels, c.dpi), c.expected) << c.pixels << " at " << c.dpi;
  }
}

TEST(ScalePicture, SameSizeIsTheSamePicturesAndAFlatColourStaysFlat) {
  kez::Picture3 ramp{3, 1, {0, 10, 20, 100, 110, 120, 200, 210, 220}};
  EXPECT_EQ(kez::ScalePicture(ramp, 3, 1).bytes, ramp.bytes);
  const kez::Picture3 flat = Filled(101, 32, 12, 58, 120);
  for (const auto& [w, h] :
       {std::pair{126, 40}, std::pair{152, 48}, std::pair{202, 64}, std::pair{50, 16}}) {
    const kez::Picture3 scaled = kez::ScalePicture(flat, w, h);
    ASSERT_EQ(scaled.bytes.size(), static_cast<std::size_t>(w * h * 3));
    EXPECT_EQ(scaled.bytes, Filled(w, h, 12, 58, 120).bytes) << w << "x" << h;
  }
}

TEST(ScalePicture, GrowingInterpolatesAndShrinkingAverages) {
  // Black | white, doubled: the ends keep their colours, the middle blends
  // in steps rather than jumping at one doubled pixel.
  const kez::Picture3 edge{2, 1, {0, 0, 0, 255, 255, 255}};
  const kez::Picture3 grown = kez::ScalePicture(edge, 4, 2);
  std::vector<int> row;
  for (int x = 0; x < 4; ++x) row.push_back(grown.bytes[static_cast<std::size_t>(x) * 3]);
  EXPECT_EQ(row.front(), 0);
  EXPECT_EQ(row.back(), 255);
  EXPECT_GT(row[1], 0);
  EXPECT_LT(row[2], 255);
  EXPECT_LT(row[1], row[2]);
  // Alternating columns halved: every pixel is the mean, no column is dropped.
  kez::Picture3 stripes{4, 1, {0, 0, 0, 200, 200, 200, 0, 0, 0, 200, 200, 200}};
  const kez::Picture3 halved = kez::ScalePicture(stripes, 2, 1);
  for (std::uint8_t v : halved.bytes) EXPECT_NEAR(v, 100, 30);
}
