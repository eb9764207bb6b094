/*
 * Pins down the byte layout of the package header through ReadHeader, EncodeHeader,
 * HasPackageMagic and ImageDataOf. The layout tests use a header of counting bytes, so a field
 * read from the wrong offset shows a wrong value; the others use zero-filled buffers with a few
 * bytes set.
 */
#include "package_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace kez {
namespace {

// Byte n of the header is 0x10 + n, so every field shows where it was read.
std::vector<std::uint8_t> CountingHeader() {
  std::vector<std::uint8_t> bytes(kHeaderLength);
  // The last byte, at offset 60, is 0x4C, so nothing wraps and no value occurs twice.
  for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<std::uint8_t>(0x10 + n);
  return bytes;
}

TEST(PackageHeader, FieldsAtOddOffsetsAreReadByteExact) {
  const auto bytes = CountingHeader();
  const auto h = ReadHeader(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->magic, (std::array<std::uint8_t, 4>{0x10, 0x11, 0x12, 0x13}));
  EXPECT_EQ(h->language, 0x14);
  EXPECT_EQ(h->targets, 0x15);
  EXPECT_EQ(h->imageFormat, 0x16);
  // Multi-byte fields are little-endian: 0x17 at offset 7 is the low byte and 0x18 at offset 8 the
  // high one.
  EXPECT_EQ(h->startAddress, 0x1817);      // offset 7
  EXPECT_EQ(h->imageLength, 0x1C1B1A19u);  // offset 9
  const PackageSettings& s = h->settings;
  EXPECT_EQ(s.ChipType, 0x1D);  // offset 13
  EXPECT_EQ(s.PrimaryVid, 0x1F1E);
  EXPECT_EQ(s.PrimaryPid, 0x2120);
  EXPECT_EQ(s.SecondaryVid, 0x2322);
  EXPECT_EQ(s.SecondaryPid, 0x2524);
  EXPECT_EQ(s.SetDescriptor, 0x26);
  EXPECT_EQ(s.SetIds, 0x27);
  EXPECT_EQ(s.NewVid, 0x2928);
  EXPECT_EQ(s.NewPid, 0x2B2A);
  EXPECT_EQ(s.DescriptorLength, 0x2C);  // offset 28
  for (std::size_t i = 0; i < s.Descriptor.size(); ++i)
    EXPECT_EQ(s.Descriptor[i], 0x2D + i) << i;  // offsets 29 to 60
}

TEST(PackageHeader, EncodeIsTheInverseOfRead) {
  const auto bytes = CountingHeader();
  // ReadHeader does not insist on the magic, so this counting header can make the round trip.
  const auto encoded = EncodeHeader(*ReadHeader(bytes));
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), bytes);
}

TEST(PackageHeader, ShortInputHasNoHeader) {
  const std::vector<std::uint8_t> bytes(kHeaderLength - 1, 0);
  EXPECT_FALSE(ReadHeader(bytes));
  EXPECT_FALSE(HasPackageMagic(std::vector<std::uint8_t>{0xAB, 0x56, 0xCE}));
}

TEST(PackageHeader, MagicIsAllFourBytes) {
  std::vector<std::uint8_t> bytes(kHeaderLength, 0);
  std::copy(kPackageMagic.begin(), kPackageMagic.end(), bytes.begin());
  EXPECT_TRUE(HasPackageMagic(bytes));
  EXPECT_TRUE(ReadHeader(bytes)->HasMagic());
  for (int i = 0; i < 4; ++i) {
    auto bad = bytes;
    // Flips one bit in one magic byte, leaving the other three correct.
    bad[i] ^= 0x01;
    EXPECT_FALSE(HasPackageMagic(bad)) << i;
  }
}

TEST(PackageHeader, ImageDataIsCutAtTheEndOfThePackage) {
  std::vector<std::uint8_t> package(kHeaderLength + 10, 0);
  package[header::kImageLength] = 4;
  EXPECT_EQ(ImageDataOf(package).size(), 4u);
  // The result points into the package itself, so the package must outlive it.
  EXPECT_EQ(ImageDataOf(package).data(), package.data() + kHeaderLength);
  package[header::kImageLength + 3] = 0xFF;  // ImageLength far past the end
  // The length field now reads 0xFF000004, but just 10 bytes follow the header.
  EXPECT_EQ(ImageDataOf(package).size(), 10u);
}

}  // namespace
}  // namespace kez
