// The parts of the help that come from the tables of exit statuses and
// environment variables (exit_codes.h, tool_environment.h).
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace kez::cli {

// The help's layout, for every subcommand: on a terminal, lines broken
// between words at its width, each option's description beside its name or,
// on a narrow one, below it; elsewhere (a pipe, help2man) as the parser lays
// it out, with the tables at 80 columns.
std::shared_ptr<CLI::Formatter> HelpFormatter();

// The tool's footer: every exit status with the subcommands that can end
// with it in brackets, then the environment.
std::string ToolHelpFooter();

// "Exit status:" and the statuses the subcommands in `subcommands` can end with.
std::string ExitStatusHelp(unsigned subcommands);

}  // namespace kez::cli
