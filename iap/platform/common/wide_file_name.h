// The library's file names are UTF-8 (its C interface and the environment
// give them so). Windows' narrow file functions would read them in the ANSI
// code page instead, so on Windows every file is opened by its UTF-16 name.
#pragma once

#ifdef _WIN32
#include <filesystem>
#include <string>
#include <string_view>

namespace iap {

// UTF-8 to UTF-16; an empty name, which opens nothing, for bytes that are not
// UTF-8.
inline std::wstring WideFileName(std::string_view utf8) {
  try {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
  } catch (...) {
    return {};
  }
}

}  // namespace iap
#endif
