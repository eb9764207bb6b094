// Process-wide package state: the image buffer, the settings copied out of the
// package header, the target flags and the message language. The program owns
// one instance; tests make their own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kez {

inline constexpr std::size_t kImageBufferSize = 0x200000;  // 2,097,152
inline constexpr std::size_t kHeaderLength = 61;
inline constexpr std::size_t kMaxImageLength = kImageBufferSize - kHeaderLength;  // 2,097,091

// Header offsets; several are odd, so fields are always read byte by byte.
namespace header {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kLanguage = 4;
inline constexpr std::size_t kTargets = 5;
inline constexpr std::size_t kImageFormat = 6;
inline constexpr std::size_t kStartAddress = 7;
inline constexpr std::size_t kImageLength = 9;
inline constexpr std::size_t kChipType = 13;
inline constexpr std::size_t kPrimaryVid = 14;
inline constexpr std::size_t kPrimaryPid = 16;
inline constexpr std::size_t kSecondaryVid = 18;
inline constexpr std::size_t kSecondaryPid = 20;
inline constexpr std::size_t kSetDescriptor = 22;
inline constexpr std::size_t kSetIds = 23;
inline constexpr std::size_t kNewVid = 24;
inline constexpr std::size_t kNewPid = 26;
inline constexpr std::size_t kDescriptorLength = 28;
inline constexpr std::size_t kDescriptor = 29;
inline constexpr std::size_t kDescriptorSize = 32;
inline constexpr std::size_t kImageData = 61;
}  // namespace header

inline constexpr std::array<std::uint8_t, 4> kPackageMagic{0xAB, 0x56, 0xCE, 0x58};

// Targets byte: bit 0 dongle, bit 2 keyboard A, bit 3 keyboard B.
inline constexpr std::uint8_t kTargetDongleBit = 0x01;
inline constexpr std::uint8_t kTargetKeyboardABit = 0x04;
inline constexpr std::uint8_t kTargetKeyboardBBit = 0x08;

struct PackageSettings {
  std::uint8_t ChipType = 0;
  std::uint16_t PrimaryVid = 0;
  std::uint16_t PrimaryPid = 0;
  std::uint16_t SecondaryVid = 0;
  std::uint16_t SecondaryPid = 0;
  std::uint8_t SetDescriptor = 0;
  std::uint8_t SetIds = 0;
  std::uint16_t NewVid = 0;
  std::uint16_t NewPid = 0;
  std::uint8_t DescriptorLength = 0;
  std::array<std::uint8_t, header::kDescriptorSize> Descriptor{};

  friend bool operator==(const PackageSettings&, const PackageSettings&) = default;
};

// Shared by the window's thread and the upgrade worker. The flags are atomics
// so that the unlocked reads across threads are well defined; ImageBuffer and
// PackageSettings are only written while no worker runs, or by the worker
// itself while the Start button is held disabled.
struct PackageState {
  std::vector<std::uint8_t> ImageBuffer = std::vector<std::uint8_t>(kImageBufferSize, 0);
  PackageSettings Settings;
  std::atomic<int> DongleEnabled{0};
  std::atomic<int> KeyboardAEnabled{0};
  std::atomic<int> KeyboardBEnabled{0};
  std::atomic<int> UiLanguage{1};  // non-zero: Chinese texts
};

// Little-endian reads at any offset of a byte buffer.
inline std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace kez
