#include "subcommands.h"

#include "exit_codes.h"
#include "help_text.h"

namespace kez::cli {

void RegisterCommands(CLI::App& app, int& exitCode) {
  RegisterPackCommand(app, exitCode);
  RegisterInspectCommand(app, exitCode);
  RegisterHex2BinCommand(app, exitCode);
  RegisterCapsCommand(app, exitCode);
  RegisterUpgradeCommand(app, exitCode);
  RegisterListCommand(app, exitCode);
  RegisterInfoCommand(app, exitCode);
  RegisterKeysCommand(app, exitCode);
  // Each subcommand's help ends with its own exit statuses, never the
  // tool's whole table, which it would otherwise inherit.
  for (const SubcommandName& sub : kSubcommandNames)
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
      if (command->get_name() == sub.name) command->footer(ExitStatusHelp(sub.bit));
}

}  // namespace kez::cli
