// kez-iaptool: the command-line face of the upgrade tool. Everything but the
// process's own set-up lives in the kez_tool library, which the tests and the
// fuzz target link too.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "subcommands.h"
#include "console.h"

int main(int argc, char** argv) {
  kez::cli::IgnoreFileSizeLimitSignal();
#ifdef _WIN32
  // DLLs loaded from now on come from System32 or beside the program, never
  // from the current folder or PATH.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
#endif
  return kez::cli::RunCommandLine(argc, argv);
}
