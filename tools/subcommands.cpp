#include "subcommands.h"

#include <map>

#include "cli_messages.h"
#include "exit_codes.h"
#include "help_text.h"

namespace kez::cli {

namespace {
std::map<const CLI::App*, EarlyJsonFinish>& EarlyFinishes() {
  static std::map<const CLI::App*, EarlyJsonFinish> finishes;
  return finishes;
}
}  // namespace

void SetEarlyJsonFinish(const CLI::App& subcommand, EarlyJsonFinish finish) {
  EarlyFinishes()[&subcommand] = std::move(finish);
}

std::optional<int> FinishEarlyAsJson(const CLI::App& subcommand, int exitStatus,
                                     const std::string& reasonWord, const std::string& message) {
  const auto it = EarlyFinishes().find(&subcommand);
  const CLI::Option* json = subcommand.get_option_no_throw("--json");
  if (it == EarlyFinishes().end() || json == nullptr || json->count() == 0) return std::nullopt;
  return it->second(exitStatus, reasonWord, message);
}

void RegisterCommands(CLI::App& app, int& exitCode) {
  // In the order of kSubcommandNames, the order --help lists them.
  RegisterUpgradeCommand(app, exitCode);
  RegisterListCommand(app, exitCode);
  RegisterInfoCommand(app, exitCode);
  RegisterKeysCommand(app, exitCode);
  RegisterInspectCommand(app, exitCode);
  RegisterPackCommand(app, exitCode);
  RegisterHex2BinCommand(app, exitCode);
  RegisterCapsCommand(app, exitCode);
  // Each subcommand's help ends with its own exit statuses, never the
  // tool's whole table, which it would otherwise inherit.
  for (const SubcommandName& sub : kSubcommandNames)
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
      if (command->get_name() == sub.name) command->footer(ExitStatusHelp(sub.bit));
  // -q/--quiet for every subcommand: nothing but errors and what was asked
  // for (the upgrade's own says more).
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
    if (command->get_option_no_throw("--quiet") == nullptr)
      command->add_flag_callback(
          "-q,--quiet", [] { SetQuiet(true); },
          "print nothing but errors and what was asked for: no notes, advice or warnings");
}

}  // namespace kez::cli
