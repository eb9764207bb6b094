// HexToBin over any text of any length up to the work area. Beyond "no crash,
// no read or write outside the buffers", it checks what both callers rely on
// before they send work-area bytes to a device:
//  - a result of 1 gives end within the area and lowestAddress <= end, so
//    the image [lowestAddress, end) is a real range inside the area;
//  - the whole area is cleared first: nothing from an earlier use of the
//    area survives at or beyond end, and a conversion into an area full of
//    stale bytes gives exactly the same image as one into a clean area.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "hex_to_bin.h"

namespace {

struct Outcome {
  int result = 0;
  std::uint32_t end = 0;
  std::uint32_t lowest = 0;
};

Outcome Convert(const std::uint8_t* text, std::uint32_t length, std::vector<std::uint8_t>& area,
                std::uint8_t stale) {
  std::fill(area.begin(), area.end(), stale);
  Outcome o;
  // Sentinels: a conversion must set both, whatever its result.
  o.end = 0xDEADBEEF;
  o.lowest = 0xDEADBEEF;
  o.result = kez::HexToBin(text, length, area.data(), o.end, o.lowest);
  return o;
}

int Nibble(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kez::kHexWorkAreaSize) return 0;
  static std::vector<std::uint8_t> first(kez::kHexWorkAreaSize);
  static std::vector<std::uint8_t> second(kez::kHexWorkAreaSize);

  // The pair decoder against the plain definition of a hex digit.
  if (size >= 2) {
    std::uint8_t byte = 0x5A;
    const int pair = kez::HexPairToByte(data, byte);
    const int high = Nibble(data[0]);
    const int low = Nibble(data[1]);
    if (high >= 0 && low >= 0) {
      KEZ_FUZZ_CHECK(pair == 1 && byte == high * 16 + low);
    } else {
      KEZ_FUZZ_CHECK(pair == 0 && byte == 0x5A);
    }
  }

  // libFuzzer hands over a heap block of exactly `size` bytes, so any read
  // past textLength is caught by the address sanitizer.
  const auto length = static_cast<std::uint32_t>(size);
  const Outcome a = Convert(data, length, first, 0x00);
  KEZ_FUZZ_CHECK(a.result == 0 || a.result == 1);
  if (a.result == 0) return 0;

  KEZ_FUZZ_CHECK(a.end <= kez::kHexWorkAreaSize);
  KEZ_FUZZ_CHECK(a.lowest <= a.end);

  const Outcome b = Convert(data, length, second, 0xA5);
  KEZ_FUZZ_CHECK(b.result == 1 && b.end == a.end && b.lowest == a.lowest);
  KEZ_FUZZ_CHECK(std::equal(first.begin(), first.begin() + a.end, second.begin()));
  // Nothing is written at or past end, and the stale bytes are gone.
  KEZ_FUZZ_CHECK(
      std::all_of(second.begin() + b.end, second.end(), [](std::uint8_t v) { return v == 0; }));
  return 0;
}
