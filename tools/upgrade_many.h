// Upgrading several devices of one package: each device by a child process of
// this same program confined to its port (the library keeps one link per
// process), coordinated here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "package/resources.h"

namespace kez::cli {

struct ManyOptions {
  int jobs = 0;          // at most this many children at a time; 0: no limit
  double settle = 3.0;   // --watch: seconds a port must stay empty before it is armed again
  bool json = false;     // merge the children's events, each with its "port"
  // What every child is given besides --port and --json (the package and
  // image files).
  std::vector<std::string> childArgs;
};

// How the upgrade subcommand chooses among devices.
struct DeviceChoice {
  std::string port;
  bool all = false;
  bool watch = false;
  int jobs = 0;
  double settle = 3.0;
  CLI::Option* jsonOption = nullptr;
  bool jsonFlag = false;  // when the command had no --json of its own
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

// upgrade --all: every device of the package present now. Exit 0 when every
// one succeeded, 3 when none is present, 130 after a signal, 1 otherwise.
int RunUpgradeAll(const ManyOptions& options, const ResourceProvider& resources);

// upgrade --watch: upgrades each device as it is plugged in, until a signal;
// then 130 with the tally.
int RunUpgradeWatch(const ManyOptions& options, const ResourceProvider& resources);

}  // namespace kez::cli
