// Firmware versions as the manifest and the build state them: dotted whole
// numbers ("2.1.0"), compared number by number, so 2.10 is newer than 2.9
// and 2.1 is the same as 2.1.0. The release text beside it is for people
// and is never compared.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

class FirmwareVersion {
 public:
  // 1 to 8 numbers of at most 9 digits each, separated by single dots; no
  // sign, space or leading zero (a leading zero would make "2.01" and "2.1"
  // two spellings of one version). Nothing for anything else.
  static std::optional<FirmwareVersion> Parse(std::string_view text);

  const std::string& Text() const { return text_; }
  std::strong_ordering operator<=>(const FirmwareVersion& other) const;
  bool operator==(const FirmwareVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }

 private:
  std::vector<std::uint32_t> parts_;
  std::string text_;
};

}  // namespace kez
