// The 61-byte settings header at the start of a package or keyboard slot.
// Fields lie at odd offsets, so they are read and written byte by byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "package_state.h"

namespace kez {

// ImageFormat 1 is a flat binary image; every other value means Intel HEX text.
inline constexpr std::uint8_t kImageFormatBinary = 1;
inline constexpr std::uint8_t kImageFormatHex = 0;

struct PackageHeader {
  std::array<std::uint8_t, 4> magic = kPackageMagic;
  std::uint8_t language = 0;
  std::uint8_t targets = 0;
  std::uint8_t imageFormat = 0;
  std::uint16_t startAddress = 0;
  std::uint32_t imageLength = 0;
  PackageSettings settings;  // offsets 13 to 60

  bool HasMagic() const { return magic == kPackageMagic; }
  bool IsBinaryImage() const { return imageFormat == kImageFormatBinary; }
};

// Nothing when fewer than 61 bytes are given.
std::optional<PackageHeader> ReadHeader(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kHeaderLength> EncodeHeader(const PackageHeader& header);

// True when the first four bytes are the package Magic.
bool HasPackageMagic(std::span<const std::uint8_t> bytes);

// The ImageData bytes of an unscrambled package: ImageLength bytes from offset
// 61, cut at the end of `package` (ImageLength is never trusted to fit).
std::span<const std::uint8_t> ImageDataOf(std::span<const std::uint8_t> package);

}  // namespace kez
