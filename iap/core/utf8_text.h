// Fitting UTF-8 text into a caller's byte buffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace iap {

// The longest prefix of text, up to its first zero byte, that fits maxBytes
// and does not end inside a multi-byte character.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

}  // namespace iap
