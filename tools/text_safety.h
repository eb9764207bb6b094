// Text from devices and files (product strings, paths) printed safely: a
// product string can carry terminal escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace kez::cli {

// Replaces C0 and C1 control characters, DEL and bytes that are not valid
// UTF-8 with '?'; printable UTF-8 (Chinese included) passes unchanged.
std::string PrintableText(std::string_view text);

}  // namespace kez::cli
