// Which of several identical devices an upgrade works on. Devices are told
// apart by where they are plugged in (the interface's port), which stays the
// same while a device resets into its boot code with other identifiers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "resources.h"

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
// sees the bus (at its port scope only, when that is set). Devices at `skipPorts`
// are not listed (their upgrade is under way).
std::vector<PresentDevice> FindPackageDevices(const PackageIds& ids,
                                              const std::set<std::string>& skipPorts = {});

// One line per device: port, identifiers, product string (made printable).
void PrintDevices(std::FILE* out, const std::vector<PresentDevice>& devices);

// Confines the library's searches to `port` (IapExt_SetPortScope); empty:
// every port.
void ConfineToPort(const std::string& port);

// The devices as JSON: port, vendor_id, product_id, product, path.
nlohmann::ordered_json DevicesJson(const std::vector<PresentDevice>& devices);

// The one device a command talks to (info, a single upgrade).
struct OneDevice {
  std::optional<int> exitStatus;        // refused (already said on stderr): end with this
  std::string reason;                   // then "ambiguous" or "no such port"
  std::string message;                  // ...and the refusal in people's words
  std::vector<PresentDevice> devices;   // the package's devices present (the choice among them)
  std::optional<PresentDevice> chosen;  // the device chosen, when one is present
  std::string confinedTo;               // the port the library is confined to; "": every port
};

// Chooses before anything is sent: `port` (--port), else IAP_PORT, else the
// only device of the package present. A port where nothing is plugged in is
// refused, naming the ports of the package's devices (exit 3, "no such
// port"), unless `mayAppear` (the command waits for a device); several
// devices and no port are refused with the devices listed (exit 6,
// "ambiguous"). Otherwise the library's searches are confined to the chosen
// device's port (ConfineToPort), so what is reported is the device talked to.
// `command` names the subcommand in the refusal.
OneDevice ChooseOneDevice(const char* command, const std::string& port, const PackageIds& ids,
                          bool mayAppear);

}  // namespace kez::cli
