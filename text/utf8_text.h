// Fitting UTF-8 text into a caller's byte buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace iap {

// One UTF-8 character: its code point and the bytes it takes.
struct Utf8Char {
  char32_t code;
  std::size_t length;
  bool valid;
};

// The character starting at text[at] (at < text.size()). A byte that starts
// no valid character (a stray continuation byte, a sequence cut short or
// overlong, a surrogate, a code point past U+10FFFF) is taken alone, as an
// invalid U+FFFD.
Utf8Char DecodeUtf8(std::string_view text, std::size_t at);

// The longest prefix of text, up to its first zero byte, that fits maxBytes
// and does not end inside a multi-byte character.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// Replaces C0 and C1 control characters, DEL and bytes that are not valid
// UTF-8 with '?', byte for byte; printable UTF-8 (Chinese included) passes
// unchanged. Device texts can carry terminal escape sequences.
std::string PrintableUtf8(std::string_view text);

}  // namespace iap
