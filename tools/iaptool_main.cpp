// kez-iaptool: the command-line face of the upgrade tool. Everything but the
// process's own set-up lives in the kez_tool library, which the tests and the
// fuzz target link too.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <cstdio>
#include <string>

#include "subcommands.h"
#include "console.h"
#include "cli_words.h"
#include "utf8_arguments.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** wideArgv) {
  // DLLs loaded from now on come from System32 or beside the program, never
  // from the current folder or PATH.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  kez::cli::IgnoreFileSizeLimitSignal();
  kez::cli::Utf8Arguments arguments;
  int bad = 0;
  if (!arguments.Convert(argc, wideArgv, bad)) {
    const std::string line = kez::cli::Say({"{1}: argument {2} is not valid Unicode text",
                                            "{1}：第 {2} 个参数不是有效的 Unicode 文本"},
                                           {"kez-iaptool", std::to_string(bad)});
    std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
  }
  return kez::cli::RunCommandLine(arguments.Count(), arguments.Values());
}
#else
int main(int argc, char** argv) {
  kez::cli::IgnoreFileSizeLimitSignal();
  return kez::cli::RunCommandLine(argc, argv);
}
#endif
