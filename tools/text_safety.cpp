#include "text_safety.h"

#include <algorithm>

#include "utf8_text.h"

namespace kez::cli {

// The device library's own sanitiser (its source is compiled into this
// program too), so that what the library hands over and what the tool
// prints are made safe alike.
std::string PrintableText(std::string_view text) { return iap::PrintableUtf8(text); }

}  // namespace kez::cli

namespace kez::cli {

std::string CommandWord(std::string_view word) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=@+,").find(c) != std::string_view::npos;
  };
  const std::string text = PrintableText(word);
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
#ifdef _WIN32
  std::string quoted = "\"";
  for (char c : text) {
    if (c != '"') quoted += c;
  }
  return quoted + "\"";
#else
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
#endif
}

}  // namespace kez::cli
