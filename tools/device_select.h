// Which of several identical devices an upgrade works on. Devices are told
// apart by where they are plugged in (the interface's port), which stays the
// same while a device resets into its boot code with other identifiers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "package/resources.h"

namespace kez::cli {

// The two identifier pairs a package's device shows up with.
struct PackageIds {
  std::uint16_t primaryVid = 0;
  std::uint16_t primaryPid = 0;
  std::uint16_t secondaryVid = 0;
  std::uint16_t secondaryPid = 0;
};

struct PresentDevice {
  std::string port;  // empty: the backend cannot tell where it sits
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> product;
};

// The identifiers of the package in `resources` (resource 151); nullopt when
// it does not load (the upgrade itself then reports why).
std::optional<PackageIds> ReadPackageIds(const ResourceProvider& resources);

// The package's devices present now: the upgrade's interface with either
// identifier pair, one entry per port, in the bus's order, as the library
// sees the bus (at IAP_PORT only, when that is set). Devices at `skipPorts`
// are not listed (their upgrade is under way).
std::vector<PresentDevice> FindPackageDevices(const PackageIds& ids,
                                              const std::set<std::string>& skipPorts = {});

// One line per device: port, identifiers, product string (made printable).
void PrintDevices(std::FILE* out, const std::vector<PresentDevice>& devices);

// Before a single-device upgrade: with a port, confines the library's
// searches to it (IAP_PORT); without one, refuses when more than one device of
// the package is present. Returns the exit status to end with, or nullopt to
// go on with the upgrade.
std::optional<int> SelectOneDevice(const std::string& port, const ResourceProvider& resources);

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

}  // namespace kez::cli
