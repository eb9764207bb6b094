// Fitting UTF-8 text into a caller's byte buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace iap {

// The longest prefix of text, up to its first zero byte, that fits maxBytes
// and does not end inside a multi-byte character.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// Replaces C0 and C1 control characters, DEL and bytes that are not valid
// UTF-8 with '?', byte for byte; printable UTF-8 (Chinese included) passes
// unchanged. Device texts can carry terminal escape sequences.
std::string PrintableUtf8(std::string_view text);

}  // namespace iap
