// kez-iaptool: the command-line face of the upgrade tool.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "help_text.h"
#include "text_safety.h"

namespace {

// The options of the tool itself that take a value: a word after one of them
// is its value, not a subcommand.
bool TakesValue(const std::string& arg) { return arg == "--trace"; }

// What the parser would report only as "a subcommand is required", named:
// an option the tool does not know, or the first word that is neither an
// option nor an option's value when it names no subcommand.
std::optional<std::string> UnknownWord(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return std::nullopt;
    if (TakesValue(arg)) {
      ++i;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      const std::string name = arg.substr(0, arg.find('='));
      bool known = false;
      for (const CLI::Option* option : app.get_options()) known |= option->check_name(name);
      if (!known) return "unknown option '" + name + "'";
      continue;
    }
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
      if (sub->check_name(arg)) return std::nullopt;
    return "unknown subcommand '" + arg + "'";
  }
  return std::nullopt;
}

void SetTraceFile(const std::string& file) {
  // Set before the first library call: the library reads it once, as it
  // starts. An empty name leaves tracing off.
#ifdef _WIN32
  _putenv_s("IAP_TRACE", file.c_str());
#else
  ::setenv("IAP_TRACE", file.c_str(), 1);
#endif
}

}  // namespace

int kez::cli::RunCommandLine(int argc, char** argv) {
  CLI::App app{"KEZ_IAPTool: firmware upgrade of the keyboard and its dongle over USB HID"};
  app.set_version_flag("--version", std::string("KEZ_IAPTool ") + KEZ_TOOL_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(kez::cli::ToolHelpFooter());
  std::string traceFile;
  app.add_option("--trace", traceFile, "append every report sent to and received from a device to this "
                            "file, with its time, link and transfer result (sets IAP_TRACE)")
      ->type_name("FILE")
      ->each(SetTraceFile);

  int exitCode = 0;
  kez::cli::RegisterCommands(app, exitCode);

  if (const auto unknown = UnknownWord(app, argc, argv)) {
    std::cerr << "kez-iaptool: " << kez::cli::PrintableText(*unknown)
              << "\nRun with --help for more information.\n";
    return kez::cli::kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse the same way, with success.
    const int parserCode = app.exit(e);
    return parserCode == 0 ? kez::cli::kExitOk : kez::cli::kExitUsage;
  }
  return exitCode;
}

#ifndef KEZ_CLI_NO_MAIN
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
int main(int argc, char** argv) {
#ifdef _WIN32
  // DLLs loaded from now on come from System32 or beside the program, never
  // from the current folder or PATH.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
#endif
  return kez::cli::RunCommandLine(argc, argv);
}
#endif
