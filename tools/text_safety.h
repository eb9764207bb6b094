// Text from devices and files (product strings, paths) printed safely: a
// product string can carry terminal escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace kez::cli {

// Replaces C0 and C1 control characters, DEL and bytes that are not valid
// UTF-8 with '?'; printable UTF-8 (Chinese included) passes unchanged.
std::string PrintableText(std::string_view text);

// One word of a command people paste: as it is when it holds only letters,
// digits and -_./:=@+, characters, otherwise quoted for the system's shell
// (POSIX sh; cmd.exe on Windows, whose file names cannot hold a double
// quote). Control characters are shown as PrintableText shows them.
std::string CommandWord(std::string_view word);

}  // namespace kez::cli
