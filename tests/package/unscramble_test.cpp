/*
 * Holds Unscramble to a slow reference, ThreePasses, which derives its own keys and walks the
 * buffer one byte at a time. Both get copies of the same seeded bytes and must agree for several
 * keys and for lengths that are not multiples of the 8-byte key. Other cases pin the key
 * derivation and the form of the built-in key with values worked out by hand.
 */
#include "unscramble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package_state.h"
#include "test_packages.h"

namespace kez {
namespace {

// The three passes exactly as the loader was written: XOR KeyA, complement,
// XOR KeyB, each over the whole buffer, with the key in a 256-byte buffer.
void ThreePasses(std::vector<std::uint8_t>& b, const std::string& key) {
  // Zero-filled, so a key shorter than 19 characters still gives defined sums.
  unsigned char buf[256] = {};
  std::memcpy(buf, key.data(), std::min<std::size_t>(key.size(), 256));
  std::uint8_t keyA[8], keyB[8];
  for (int i = 0; i < 4; ++i) {
    // The groups start at 0, 5, 10 and 15, which steps over the separators at 4, 9 and 14; the
    // cast keeps the low byte of each sum.
    keyA[i] = static_cast<std::uint8_t>(buf[i] + buf[5 + i]);
    keyA[4 + i] = static_cast<std::uint8_t>(buf[10 + i] + buf[15 + i]);
    keyB[i] = static_cast<std::uint8_t>(buf[i] + buf[15 + i]);
    keyB[4 + i] = static_cast<std::uint8_t>(buf[5 + i] + buf[10 + i]);
  }
  for (std::size_t n = 0; n < b.size(); ++n) b[n] ^= keyA[n % 8];
  // 255 - b equals b ^ 0xFF, so the passes amount to one XOR with keyA ^ keyB ^ 0xFF, and running
  // them twice restores the input.
  for (std::size_t n = 0; n < b.size(); ++n) b[n] = static_cast<std::uint8_t>(255 - b[n]);
  for (std::size_t n = 0; n < b.size(); ++n) b[n] ^= keyB[n % 8];
}

TEST(Unscramble, TwiceIsIdentityOnRandomBuffers) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const auto original = test::RandomBytes(kImageBufferSize, seed);
    auto buffer = original;
    Unscramble(buffer);
    // Without this, an Unscramble that did nothing would pass the identity check.
    EXPECT_NE(buffer, original);
    Unscramble(buffer);
    EXPECT_EQ(buffer, original) << "seed " << seed;
  }
}

TEST(Unscramble, GivesTheBytesOfTheThreePasses) {
  for (const std::string& key : {std::string(PackageKey()), std::string("AAAA-BBBB-CCCC-DDDD"),
                                 std::string("zz9Q-0000-Ab3x-W7kk"), std::string("AB")}) {
    auto fast = test::RandomBytes(kImageBufferSize, 7);
    auto reference = fast;
    Unscramble(fast, key);
    ThreePasses(reference, key);
    EXPECT_EQ(fast, reference) << "key " << key;
  }
}

TEST(Unscramble, OddLengthsAndTheTailFollowTheSamePattern) {
  // Empty, shorter than one key (1, 7), and remainders of 1, 5 and 3 bytes after whole keys (9,
  // 61, 1027).
  for (std::size_t size : {0u, 1u, 7u, 9u, 61u, 1027u}) {
    auto fast = test::RandomBytes(size, 11);
    auto reference = fast;
    Unscramble(fast);
    ThreePasses(reference, std::string(PackageKey()));
    EXPECT_EQ(fast, reference) << "size " << size;
  }
}

TEST(Unscramble, KeysComeFromTheFourGroups) {
  const ScrambleKeys keys = DeriveScrambleKeys("AAAA-BBBB-CCCC-DDDD");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(keys.keyA[i], 'A' + 'B');
    EXPECT_EQ(keys.keyA[4 + i], 'C' + 'D');
    EXPECT_EQ(keys.keyB[i], 'A' + 'D');
    EXPECT_EQ(keys.keyB[4 + i], 'B' + 'C');
  }
  // Sums wrap at 256.
  EXPECT_EQ(DeriveScrambleKeys("zzzz-zzzz-zzzz-zzzz").keyA[0], static_cast<std::uint8_t>('z' * 2));
  // A short key reads as zeros past its end.
  const ScrambleKeys shortKey = DeriveScrambleKeys("AB");
  // 'A' plus the zero at index 5; keyA[4] adds the zeros at 10 and 15.
  EXPECT_EQ(shortKey.keyA[0], 'A');
  EXPECT_EQ(shortKey.keyA[4], 0);
}

TEST(Unscramble, KeyPositionCountsFromTheFirstByte) {
  std::vector<std::uint8_t> zeros(16, 0);
  Unscramble(zeros, "AAAA-BBBB-CCCC-DDDD");
  // Zero input leaves the combined mask itself: 0x83 ^ 0x85 ^ 0xFF = 0xF9 here, and 0x87 ^ 0x85 ^
  // 0xFF = 0xFD for the high half.
  const std::uint8_t low = static_cast<std::uint8_t>(('A' + 'B') ^ ('A' + 'D') ^ 0xFF);
  const std::uint8_t high = static_cast<std::uint8_t>(('C' + 'D') ^ ('B' + 'C') ^ 0xFF);
  for (std::size_t n = 0; n < zeros.size(); ++n) EXPECT_EQ(zeros[n], n % 8 < 4 ? low : high) << n;
}

TEST(Unscramble, BuildKeyHasTheFourGroupForm) {
  const std::string_view key = PackageKey();
  // Four groups of four and three dashes; ASSERT keeps the indexing below in range.
  ASSERT_EQ(key.size(), 19u);
  EXPECT_EQ(key[4], '-');
  EXPECT_EQ(key[9], '-');
  EXPECT_EQ(key[14], '-');
}

}  // namespace
}  // namespace kez
