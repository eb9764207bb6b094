/*
 * Converts Intel HEX text to a flat image and explains why a text is refused. HexToBin walks
 * record by record: it decodes and sums one record into a small buffer, then acts on its type by
 * changing an address base, copying data into the work area or ending. DiagnoseHex repeats that
 * walk without an output buffer and returns a fault with its line. Each function has its own copy
 * of the walk, so a change to checks, placement or strides in one must be made in the other.
 */
#include "hex_to_bin.h"

#include <array>
#include <cstring>

namespace kez {
namespace {

constexpr std::uint8_t kNotHex = 0xFF;

constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotHex;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return table;
}();

inline bool DecodePair(const std::uint8_t* chars, std::uint8_t& byte) {
  const std::uint8_t high = kHexValue[chars[0]];
  const std::uint8_t low = kHexValue[chars[1]];
  // Digits decode to 0 through 15, so a set upper bit means at least one character was kNotHex.
  // "3A" gives 3 and 10, hence 0x3A; "3G" fails before byte is written.
  if ((high | low) & 0xF0) return false;
  byte = static_cast<std::uint8_t>((high << 4) | low);
  return true;
}

// Images linked at or above this address are placed relative to their first
// record; below it, at their own addresses.
constexpr std::uint32_t kRelocatedRegion = 0x08000000;
// N + 4 bytes (offset, type, data, checksum) must fit the 256-byte record buffer.
constexpr std::uint32_t kMaxDataCount = 251;
// ":" + count + offset + type + checksum + CR LF around the data characters.
constexpr std::uint32_t kDataRecordOverhead = 13;
// Address records are taken at their standard sizes whatever the count byte says.
constexpr std::uint32_t kTwoByteAddressRecordStride = 17;
constexpr std::uint32_t kFourByteAddressRecordStride = 21;

}  // namespace

int HexPairToByte(const std::uint8_t* chars, std::uint8_t& byte) {
  return DecodePair(chars, byte) ? 1 : 0;
}

int HexToBin(const std::uint8_t* text, std::uint32_t textLength, std::uint8_t* workArea,
             std::uint32_t& end, std::uint32_t& lowestAddress) {
  lowestAddress = 0;
  if (workArea == nullptr || textLength > kHexWorkAreaSize) return 0;
  if (text == nullptr && textLength != 0) return 0;

  // Clear the whole area, not just textLength bytes: callers send whatever lies
  // between lowestAddress and end, and gaps between records must be zero.
  std::memset(workArea, 0, kHexWorkAreaSize);
  end = 0;

  bool firstRecord = true;
  std::uint32_t firstAddress = 0;
  bool haveLowest = false;
  std::uint16_t upperLinearBase = 0;
  std::uint16_t segmentBase = 0;
  // Kept across records within one call: a short address record reads what the
  // previous record left behind, as the devices' own tooling always did.
  std::uint8_t record[256] = {};

  std::uint32_t position = 0;
  for (;;) {
    // A stride may carry position past the end of the text, so the bound is tested before reading.
    // Empty text stops here too, so a null text of length zero is never dereferenced.
    if (static_cast<std::uint64_t>(position) + 2 > textLength) return 0;
    if (text[position] != ':') return 0;
    if (static_cast<std::uint64_t>(position) + 3 > textLength) return 0;
    std::uint8_t count = 0;
    if (!DecodePair(text + position + 1, count)) return 0;
    if (count > kMaxDataCount) return 0;

    const std::uint32_t recordBytes = count + 4u;
    // Every pair of the record must lie inside the text before any is read.
    if (static_cast<std::uint64_t>(position) + 3 + 2ull * recordBytes > textLength) return 0;

    const std::uint8_t* pair = text + position + 3;
    // The count byte is part of the checksum: a record's bytes add up to zero modulo 256. In
    // :0400000001020304F2 the bytes before the last add up to 0x0E, and 0x0E + 0xF2 wraps to 0.
    std::uint8_t sum = count;
    for (std::uint32_t i = 0; i < recordBytes; ++i, pair += 2) {
      if (!DecodePair(pair, record[i])) return 0;
      sum = static_cast<std::uint8_t>(sum + record[i]);
    }
    if (sum != 0) return 0;

    switch (record[2]) {
      case 0: {
        const std::uint32_t offset = (static_cast<std::uint32_t>(record[0]) << 8) | record[1];
        // Both bases are added, and setting one leaves the other alone. Upper base 0x0800, segment
        // base 0x0100 and offset 0x0010 give 0x08000000 + 0x1000 + 0x10 = 0x08001010.
        const std::uint32_t address = (static_cast<std::uint32_t>(upperLinearBase) << 16) +
                                      static_cast<std::uint32_t>(segmentBase) * 16u + offset;
        // The first data record sets the origin even from the low region: if it is at 0x100, a
        // later one at 0x08000000 would go to 0x07FFFF00, which the size check refuses.
        if (firstRecord) {
          firstAddress = address;
          firstRecord = false;
        }
        std::uint64_t place;
        if (address < kRelocatedRegion) {
          place = address;
          if (!haveLowest || address < lowestAddress) {
            lowestAddress = address;
            haveLowest = true;
          }
        } else if (firstAddress != 0) {
          // An image offset cannot be negative, so no relocated record may lie below the first
          // one. With a first record at 0x08004000, data for 0x08004100 goes to 0x100.
          if (address < firstAddress) return 0;
          place = address - firstAddress;
        } else {
          // Reached when the first data record was at address 0. The upper base is taken off
          // instead, so 0x08000010 under base 0x0800 goes to 0x10.
          place = static_cast<std::uint32_t>(address -
                                             (static_cast<std::uint32_t>(upperLinearBase) << 16));
        }
        // place has 64 bits, so a value near the top of the 32-bit range cannot wrap when count is
        // added and slip under the limit.
        if (place + count > kHexWorkAreaSize) return 0;
        std::memcpy(workArea + place, record + 3, count);
        // Records may come in any order, so end keeps the maximum; where two overlap, the later
        // one in the text wins.
        if (place + count > end) end = static_cast<std::uint32_t>(place + count);
        // The CR LF is stepped over unread. After a bare LF the stride lands one character beyond
        // the next colon, and the colon test refuses the text.
        position += kDataRecordOverhead + 2u * count;
        break;
      }
      case 1: return 1;
      case 2:
        segmentBase = static_cast<std::uint16_t>((record[3] << 8) | record[4]);
        position += kTwoByteAddressRecordStride;
        break;
      case 3: position += kFourByteAddressRecordStride; break;
      case 4:
        upperLinearBase = static_cast<std::uint16_t>((record[3] << 8) | record[4]);
        position += kTwoByteAddressRecordStride;
        break;
      case 5: position += kFourByteAddressRecordStride; break;
      default: return 0;
    }
  }
}

HexDiagnosis DiagnoseHex(const std::uint8_t* text, std::uint32_t textLength) {
  if (textLength > kHexWorkAreaSize) return {HexFault::TooLong, 0, 0};
  if (text == nullptr && textLength != 0) return {HexFault::Truncated, 1, 0};

  bool firstRecord = true;
  std::uint32_t firstAddress = 0;
  std::uint16_t upperLinearBase = 0;
  std::uint16_t segmentBase = 0;
  std::uint8_t record[256] = {};
  std::uint32_t position = 0;
  std::uint32_t line = 1;
  std::uint32_t counted = 0;  // text before this has its line breaks in `line`
  // The previous record when the stride past it did not land after a CR LF.
  HexDiagnosis suspect;

  const auto fault = [&](HexFault kind, std::uint32_t value = 0) {
    // A walk that stumbles right after a bad stride was put off by it.
    if (suspect.fault != HexFault::None &&
        (kind == HexFault::NoColon || kind == HexFault::NotHexDigit ||
         kind == HexFault::Truncated || kind == HexFault::TooManyBytes ||
         kind == HexFault::Checksum || kind == HexFault::UnknownType))
      return suspect;
    return HexDiagnosis{kind, line, value};
  };
  for (;;) {
    // Each line break is counted once because counted only moves forward; the textLength bound
    // matters when a stride has put position beyond the text.
    for (; counted < position && counted < textLength; ++counted)
      if (text[counted] == '\n') ++line;
    if (static_cast<std::uint64_t>(position) + 2 > textLength) return fault(HexFault::Truncated);
    if (text[position] != ':') return fault(HexFault::NoColon);
    if (static_cast<std::uint64_t>(position) + 3 > textLength) return fault(HexFault::Truncated);
    std::uint8_t count = 0;
    if (!DecodePair(text + position + 1, count)) return fault(HexFault::NotHexDigit);
    if (count > kMaxDataCount) return fault(HexFault::TooManyBytes, count);
    const std::uint32_t recordBytes = count + 4u;
    if (static_cast<std::uint64_t>(position) + 3 + 2ull * recordBytes > textLength)
      return fault(HexFault::Truncated);
    const std::uint8_t* pair = text + position + 3;
    std::uint8_t sum = count;
    for (std::uint32_t i = 0; i < recordBytes; ++i, pair += 2) {
      if (!DecodePair(pair, record[i])) return fault(HexFault::NotHexDigit);
      sum = static_cast<std::uint8_t>(sum + record[i]);
    }
    // sum is the surplus over zero, so taking it off the checksum byte gives the right one: for
    // :0400000001020304F3 sum is 1, and 0xF3 - 1 is 0xF2.
    if (sum != 0)
      return fault(HexFault::Checksum, static_cast<std::uint8_t>(record[recordBytes - 1] - sum));

    std::uint32_t stride = 0;
    std::uint32_t standardCount = 2;
    switch (record[2]) {
      case 0: {
        const std::uint32_t offset = (static_cast<std::uint32_t>(record[0]) << 8) | record[1];
        const std::uint32_t address = (static_cast<std::uint32_t>(upperLinearBase) << 16) +
                                      static_cast<std::uint32_t>(segmentBase) * 16u + offset;
        if (firstRecord) {
          firstAddress = address;
          firstRecord = false;
        }
        std::uint64_t place;
        if (address < kRelocatedRegion) {
          place = address;
        } else if (firstAddress != 0) {
          // Placement faults bypass the fault lambda: this record was read whole and its checksum
          // held, so an odd stride before it is not to blame.
          if (address < firstAddress) return HexDiagnosis{HexFault::BelowFirstRecord, line, 0};
          place = address - firstAddress;
        } else {
          place = static_cast<std::uint32_t>(address -
                                             (static_cast<std::uint32_t>(upperLinearBase) << 16));
        }
        if (place + count > kHexWorkAreaSize)
          return HexDiagnosis{HexFault::OutsideWorkArea, line, 0};
        stride = kDataRecordOverhead + 2u * count;
        standardCount = count;
        break;
      }
      // A suspect from the record before is dropped, since HexToBin accepts the text at this
      // point.
      case 1: return {};
      case 2:
        segmentBase = static_cast<std::uint16_t>((record[3] << 8) | record[4]);
        stride = kTwoByteAddressRecordStride;
        break;
      case 3:
        stride = kFourByteAddressRecordStride;
        standardCount = 4;
        break;
      case 4:
        upperLinearBase = static_cast<std::uint16_t>((record[3] << 8) | record[4]);
        stride = kTwoByteAddressRecordStride;
        break;
      case 5:
        stride = kFourByteAddressRecordStride;
        standardCount = 4;
        break;
      default: return fault(HexFault::UnknownType, record[2]);
    }
    suspect = {};
    if (count != standardCount) {
      suspect = {HexFault::AddressLength, line, record[2]};
    } else {
      // stride includes the CR LF, so a type 4 record at position 0 should have them at 15 and 16.
      // A mismatch is just noted, because HexToBin carries on if a colon stands where the stride
      // lands.
      const std::uint64_t lineEnd = static_cast<std::uint64_t>(position) + stride - 2;
      if (lineEnd + 2 > textLength || text[lineEnd] != '\r' || text[lineEnd + 1] != '\n')
        suspect = {HexFault::LineEnd, line, 0};
    }
    position += stride;
  }
}

}  // namespace kez
