// Each subcommand lives in its own file and registers itself here.
#pragma once

#include <CLI/CLI.hpp>

namespace kez::cli {

// Subcommands set exitCode from their callbacks.
void RegisterCommands(CLI::App& app, int& exitCode);

}  // namespace kez::cli
