// The parts of the help that come from the tables of exit statuses and
// environment variables (exit_codes.h, tool_environment.h).
#pragma once

#include <string>

namespace kez::cli {

// The tool's footer: every exit status with the subcommands that can end
// with it in brackets, then the environment.
std::string ToolHelpFooter();

// "Exit status:" and the statuses the subcommands in `subcommands` can end with.
std::string ExitStatusHelp(unsigned subcommands);

}  // namespace kez::cli
