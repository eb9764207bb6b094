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

}  // namespace kez::cli
