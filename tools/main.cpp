// kez-iaptool: the command-line face of the upgrade tool.
#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
  CLI::App app{"KEZ_IAPTool: firmware upgrade of the keyboard and its dongle over USB HID"};
  app.set_version_flag("--version", std::string("KEZ_IAPTool ") + KEZ_TOOL_VERSION);
  app.require_subcommand(1);

  int exitCode = 0;
  kez::cli::RegisterCommands(app, exitCode);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return exitCode;
}
