#include "text_safety.h"

#include "utf8_text.h"

namespace kez::cli {

// The device library's own sanitiser (its source is compiled into this
// program too), so that what the library hands over and what the tool
// prints are made safe alike.
std::string PrintableText(std::string_view text) { return iap::PrintableUtf8(text); }

}  // namespace kez::cli
