/*
 * Passes one app and one exit status to seven registrars; that reference must outlive the parse
 * that runs their callbacks.
 */
#include "commands.h"

namespace kez::cli {

void RegisterCommands(CLI::App& app, int& exitCode) {
  RegisterPackCommand(app, exitCode);
  RegisterInspectCommand(app, exitCode);
  RegisterHex2BinCommand(app, exitCode);
  RegisterCapsCommand(app, exitCode);
  RegisterUpgradeCommand(app, exitCode);
  RegisterListCommand(app, exitCode);
  RegisterInfoCommand(app, exitCode);
}

}  // namespace kez::cli
