// Each subcommand lives in its own file (cmd_NAME.cpp) and registers itself
// from RegisterCommands in subcommands.cpp: one Register line per subcommand.
#pragma once

#include <CLI/CLI.hpp>

namespace kez::cli {

// Parses the command line and runs its subcommand; returns the exit status.
// main() is only this, so a caller in the same process (the fuzzer) gets the
// status instead of an ended process.
int RunCommandLine(int argc, char** argv);

// Subcommands set exitCode from their callbacks.
void RegisterCommands(CLI::App& app, int& exitCode);

void RegisterPackCommand(CLI::App& app, int& exitCode);
void RegisterInspectCommand(CLI::App& app, int& exitCode);
void RegisterHex2BinCommand(CLI::App& app, int& exitCode);
void RegisterCapsCommand(CLI::App& app, int& exitCode);
void RegisterUpgradeCommand(CLI::App& app, int& exitCode);
void RegisterListCommand(CLI::App& app, int& exitCode);
void RegisterInfoCommand(CLI::App& app, int& exitCode);
void RegisterKeysCommand(CLI::App& app, int& exitCode);

}  // namespace kez::cli
