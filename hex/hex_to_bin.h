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

// Why HexToBin refuses a text, for people: the record's line (1 for the
// first) and the fault. Walks the text exactly as HexToBin does, so it finds
// a fault precisely when HexToBin returns 0; a record whose line end or
// address length put the fixed stride off is named instead of the next line,
// where the walk then stumbles.
enum class HexFault {
  None,
  TooLong,           // longer than kHexWorkAreaSize
  NoColon,           // a record does not start with ':'
  NotHexDigit,       // a character of the record is not a hex digit
  TooManyBytes,      // a count above 251
  Truncated,         // the text ends inside a record, or without an end-of-file record
  Checksum,          // the record's bytes do not sum to zero
  UnknownType,       // a record type above 5
  LineEnd,           // the record is not followed by CR LF where the stride expects it
  AddressLength,     // an address record whose count is not its type's standard size
  BelowFirstRecord,  // relocated data below the first data record's address
  OutsideWorkArea,   // data placed past kHexWorkAreaSize
};
struct HexDiagnosis {
  HexFault fault = HexFault::None;
  std::uint32_t line = 0;
  std::uint32_t value = 0;  // UnknownType: the type; Checksum: the byte that sums to zero
};
HexDiagnosis DiagnoseHex(const std::uint8_t* text, std::uint32_t textLength);

}  // namespace kez
