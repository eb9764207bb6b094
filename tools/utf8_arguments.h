// Command-line arguments as UTF-8 on every system. Windows hands a program
// its arguments in UTF-16 (wmain); the narrow main would get them through the
// ANSI code page with best-fit mapping, which loses Chinese names and turns
// a full-width quote into '"'. They are converted once, here, and everything
// after the entry point works on UTF-8.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli_words.h"

namespace kez::cli {

// UTF-16 to UTF-8; nothing for a string that is not valid UTF-16 (a lone
// surrogate), which no file name typed or pasted by a person contains.
inline std::optional<std::string> WideToUtf8(const wchar_t* wide) {
  const int n =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8.data(), n, nullptr,
                            nullptr) != n) {
    return std::nullopt;
  }
  utf8.resize(static_cast<std::size_t>(n - 1));  // the terminating zero
  return utf8;
}

// Owns the UTF-8 copies and the argv that points into them.
class Utf8Arguments {
 public:
  // False when an argument is not valid UTF-16; `bad` is then its index.
  bool Convert(int argc, wchar_t** argv, int& bad) {
    strings_.clear();
    pointers_.clear();
    for (int i = 0; i < argc; ++i) {
      std::optional<std::string> utf8 = WideToUtf8(argv[i]);
      if (!utf8) {
        bad = i;
        return false;
      }
      strings_.push_back(std::move(*utf8));
    }
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    return true;
  }
  int Count() const { return static_cast<int>(strings_.size()); }
  char** Values() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// A program's wmain: `run(argc, argv)` with the arguments as UTF-8. An
// argument that is not valid UTF-16 is a usage error, said for `program`.
template <typename Run>
int RunWithUtf8Arguments(const char* program, int argc, wchar_t** wideArgv, Run run) {
  Utf8Arguments arguments;
  int bad = 0;
  if (!arguments.Convert(argc, wideArgv, bad)) {
    const std::string line = Say({"{1}: argument {2} is not valid Unicode text",
                                  "{1}：第 {2} 个参数不是有效的 Unicode 文本"},
                                 {program, std::to_string(bad)});
    std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
  }
  return run(arguments.Count(), arguments.Values());
}

}  // namespace kez::cli
#endif
