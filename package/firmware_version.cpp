/*
 * Parses dotted version text into numbers, keeping the original spelling beside them, and orders
 * versions by the numbers alone.
 */
#include "firmware_version.h"

#include <algorithm>

namespace kez {

std::optional<FirmwareVersion> FirmwareVersion::Parse(std::string_view text) {
  constexpr std::size_t kMaxParts = 8;
  constexpr std::size_t kMaxDigits = 9;  // fits in 32 bits
  FirmwareVersion v;
  std::size_t at = 0;
  while (true) {
    // Without a further dot, find gives npos, the largest value, so min picks the end of the text.
    // For "1." the next part starts at the end, is empty and is refused.
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view part = text.substr(at, dot - at);
    if (part.empty() || part.size() > kMaxDigits || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint32_t number = 0;
    for (char c : part) number = number * 10 + static_cast<std::uint32_t>(c - '0');
    v.parts_.push_back(number);
    if (v.parts_.size() > kMaxParts) return std::nullopt;
    if (dot == text.size()) break;
    at = dot + 1;
  }
  v.text_ = std::string(text);
  return v;
}

std::strong_ordering FirmwareVersion::operator<=>(const FirmwareVersion& other) const {
  const std::size_t n = std::max(parts_.size(), other.parts_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A missing part counts as 0, so 2.1 against 2.1.3 is decided by 0 < 3.
    const std::uint32_t a = i < parts_.size() ? parts_[i] : 0;
    const std::uint32_t b = i < other.parts_.size() ? other.parts_[i] : 0;
    if (a != b) return a <=> b;
  }
  return std::strong_ordering::equal;
}

}  // namespace kez
