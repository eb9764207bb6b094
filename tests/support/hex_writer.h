// Intel HEX text for the tests: single records (for the converter's cases)
// and whole images.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kez::test {

// One record with a correct checksum (unless checksumDelta is non-zero),
// ended by `lineEnd`.
inline std::string HexRecord(std::uint8_t type, std::uint16_t offset,
                             const std::vector<std::uint8_t>& data,
                             const std::string& lineEnd = "\r\n", int checksumDelta = 0,
                             bool lowerCase = false) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(offset >> 8),
                                  static_cast<std::uint8_t>(offset), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  bytes.push_back(static_cast<std::uint8_t>(-static_cast<int>(sum) + checksumDelta));
  std::string text = ":";
  char pair[3];
  for (auto b : bytes) {
    std::snprintf(pair, sizeof pair, lowerCase ? "%02x" : "%02X", b);
    text += pair;
  }
  return text + lineEnd;
}

inline std::string EofRecord(const std::string& lineEnd = "\r\n") {
  return HexRecord(1, 0, {}, lineEnd);
}

inline std::string LinearBase(std::uint16_t upper, const std::string& lineEnd = "\r\n") {
  return HexRecord(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)},
                   lineEnd);
}

inline std::string SegmentBase(std::uint16_t segment, const std::string& lineEnd = "\r\n") {
  return HexRecord(
      2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)}, lineEnd);
}

// Data records of at most `recordSize` bytes covering `data` from `address`
// on, with a linear base record wherever the upper 16 bits change (a record
// never crosses a 64 KiB boundary).
inline std::string HexImage(std::uint32_t address, const std::vector<std::uint8_t>& data,
                            std::size_t recordSize = 16, const std::string& lineEnd = "\r\n",
                            bool lowerCase = false) {
  std::string text;
  std::int64_t upper = -1;
  for (std::size_t i = 0; i < data.size();) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (static_cast<std::int64_t>(a >> 16) != upper) {
      upper = a >> 16;
      text += LinearBase(static_cast<std::uint16_t>(upper), lineEnd);
    }
    const std::size_t n =
        std::min({recordSize, data.size() - i, static_cast<std::size_t>(0x10000 - (a & 0xFFFF))});
    text += HexRecord(0, static_cast<std::uint16_t>(a),
                      std::vector<std::uint8_t>(data.begin() + i, data.begin() + i + n), lineEnd, 0,
                      lowerCase);
    i += n;
  }
  return text;
}

// 16-byte data records of `data` from `address` with no base record (the
// image stays within the first 64 KiB), CR LF, then the end-of-file record
// unless `withEof` is false.
inline std::string HexText(std::uint16_t address, const std::vector<std::uint8_t>& data,
                           bool withEof = true) {
  std::string text;
  for (std::size_t i = 0; i < data.size(); i += 16) {
    const std::size_t n = std::min<std::size_t>(16, data.size() - i);
    text += HexRecord(0, static_cast<std::uint16_t>(address + i),
                      std::vector<std::uint8_t>(data.begin() + i, data.begin() + i + n));
  }
  return withEof ? text + EofRecord() : text;
}

}  // namespace kez::test
