// A HEX refusal said for people: where in the text, and what is wrong there.
#pragma once

#include <cstdint>
#include <string>

namespace kez::cli {

// "line 3: the checksum is wrong (...)" in the current language; empty when
// the converter accepts the text.
std::string HexRefusal(const std::uint8_t* text, std::uint32_t length);

}  // namespace kez::cli
