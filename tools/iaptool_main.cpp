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
  return kez::cli::RunWithUtf8Arguments("kez-iaptool", argc, wideArgv, kez::cli::RunCommandLine);
}
#else
int main(int argc, char** argv) {
  kez::cli::IgnoreFileSizeLimitSignal();
  return kez::cli::RunCommandLine(argc, argv);
}
#endif
