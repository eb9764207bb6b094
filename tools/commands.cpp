#include "commands.h"

namespace kez::cli {

void RegisterCommands(CLI::App& app, int& exitCode) {
  (void)app;
  (void)exitCode;
}

}  // namespace kez::cli
