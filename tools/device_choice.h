// How the upgrade subcommand chooses among devices: one (by --port, or the
// only one present), or several at once (--all, --watch; upgrade_many.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "device_record.h"
#include "device_select.h"
#include "resources.h"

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
  std::string record;     // --record FILE: one line per device attempt (device_record.h)
};

// Adds --port, --all, --watch, --jobs, --settle, --record (and --json when
// the command has none yet) to the upgrade subcommand.
void AddDeviceChoiceOptions(CLI::App& cmd, DeviceChoice& choice);

// Runs --all or --watch to the end and returns the exit status; for a single
// upgrade chooses its device (ChooseOneDevice; `mayAppear` with --wait) and
// returns the exit status of a refusal, or nullopt to go on with `chosen` set
// to the device when one is present. `record`: --record's file, where --all
// and --watch record a child that ended without its result. `childArgs`: the package and image
// options each child is given. `confinedTo`: for a single upgrade, the port the library's
// searches are confined to from now on ("" for every port).
std::optional<int> RunDeviceChoice(const DeviceChoice& choice, const ResourceProvider& resources,
                                   std::vector<std::string> childArgs, bool mayAppear = false,
                                   std::optional<PresentDevice>* chosen = nullptr,
                                   DeviceRecord* record = nullptr,
                                   std::string* refusalReason = nullptr,
                                   std::string* confinedTo = nullptr);

}  // namespace kez::cli
