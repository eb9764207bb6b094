// Why a device that is plugged in may not be found by this process: on Linux
// hidraw nodes belong to root unless a udev rule hands them to the logged-in
// user. Programs call this after a search came back empty to tell the user
// how to fix it. Platforms without such a rule report nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iap {

struct DeniedHidNode {
  std::string path;  // interface path
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::uint8_t> usbInterface;
};

// The present HID interfaces that this process may not open for reading and
// writing (EACCES/EPERM), by node number.
std::vector<DeniedHidNode> FindDeniedHidNodes();

// What to tell the user about these nodes; empty when the list is empty.
std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes);

}  // namespace iap
