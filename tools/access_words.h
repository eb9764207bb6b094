// Why a device that is plugged in may not be found, and what fixes it: the
// library's view of the bus says which interfaces this user may not open;
// the advice is the tool's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus_listing.h"

namespace kez::cli {

struct DeniedHidNode {
  std::string path;  // interface path
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::uint8_t> usbInterface;
  bool iapInterface = false;
};

// The system's interfaces (not the virtual bus's) that this user may not
// open, one per device node, in the bus's order.
std::vector<DeniedHidNode> DeniedNodes(const std::vector<InterfaceRecord>& records);

struct UsbIds {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};

// The nodes of the upgrade's interface of the given devices: advice about
// any other node (a mouse, another keyboard) would send the user after the
// wrong device.
std::vector<DeniedHidNode> KeepDeviceNodes(const std::vector<DeniedHidNode>& nodes,
                                           const std::vector<UsbIds>& devices);

// What to tell the user about these nodes; empty when the list is empty.
std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes);

}  // namespace kez::cli
