// Intel HEX text to flat binary, the way the devices' images have always been
// converted: records at fixed character strides (CR LF line ends), types 0 to 5
// only, and two placement rules split at 0x08000000. This is not a general HEX
// reader; a text that objcopy accepts can fail here.
//
// Only the standard library is used: the device library compiles this same
// file into its own instance.
#pragma once

#include <cstdint>

namespace kez {

inline constexpr std::uint32_t kHexWorkAreaSize = 0x200000;

// 1 when both characters are hex digits (byte set), else 0 (byte untouched).
int HexPairToByte(const std::uint8_t* chars, std::uint8_t& byte);

// workArea must hold kHexWorkAreaSize bytes; it is cleared whole first.
// Returns 1 on reaching an end-of-file record, else 0. `end` is one past the
// highest work-area offset written; `lowestAddress` is the lowest address of
// the data records below 0x08000000 (0 when there were none), fresh per call.
// The image a caller sends is workArea[lowestAddress, end).
int HexToBin(const std::uint8_t* text, std::uint32_t textLength, std::uint8_t* workArea,
             std::uint32_t& end, std::uint32_t& lowestAddress);

}  // namespace kez
