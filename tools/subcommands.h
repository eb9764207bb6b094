// Each subcommand lives in its own file (cmd_NAME.cpp) and registers itself
// from RegisterCommands in subcommands.cpp: one Register line per subcommand.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kez::cli {

// Parses the command line and runs its subcommand; returns the exit status.
// main() is only this, so a caller in the same process (the fuzzer) gets the
// status instead of an ended process.
int RunCommandLine(int argc, char** argv);

// How a subcommand whose --json run always ends with a result ends one that
// the command line refused after naming it (a --trace file that cannot be
// written): it says `message` as its error and returns the exit status.
using EarlyJsonFinish =
    std::function<int(int exitStatus, const std::string& reasonWord, const std::string& message)>;
void SetEarlyJsonFinish(const CLI::App& subcommand, EarlyJsonFinish finish);
// The refused run ended as `subcommand` ends one, when it was given --json
// and knows how; nothing otherwise (the plain usage error is said then).
std::optional<int> FinishEarlyAsJson(const CLI::App& subcommand, int exitStatus,
                                     const std::string& reasonWord, const std::string& message);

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
