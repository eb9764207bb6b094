// How the upgrade subcommand chooses among devices: one (by --port, or the
// only one present), or several at once (--all, --watch; upgrade_many.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "package/resources.h"

namespace kez::cli {

// How the upgrade subcommand chooses among devices.
struct DeviceChoice {
  std::string port;
  bool all = false;
  bool watch = false;
  int jobs = 0;
  double settle = 3.0;
  CLI::Option* jsonOption = nullptr;
  bool jsonFlag = false;  // when the command had no --json of its own
  bool quiet = false;     // the command's --quiet: only results and errors
};

// Adds --port, --all, --watch, --jobs, --settle (and --json when the command
// has none yet) to the upgrade subcommand.
void AddDeviceChoiceOptions(CLI::App& cmd, DeviceChoice& choice);

// Runs --all or --watch to the end and returns the exit status; for a single
// upgrade confines it to --port or refuses an ambiguous one (exit status),
// or returns nullopt to go on. `childArgs`: the package and image options
// each child is given.
std::optional<int> RunDeviceChoice(const DeviceChoice& choice, const ResourceProvider& resources,
                                   std::vector<std::string> childArgs);

}  // namespace kez::cli
