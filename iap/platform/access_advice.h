// Why a device that is plugged in may not be found, and what fixes it: a
// system may keep its HID interfaces from the logged-in user (hidraw nodes
// belong to root unless a udev rule hands them over). Programs ask after a
// search came back empty. Each platform folder answers for its own system;
// a system that never denies an interface answers with nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iap {

struct DeniedHidNode {
  std::string path;  // interface path, as the native backend spells it
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::uint8_t> usbInterface;
};

// What to tell the user about these interfaces and how to fix it; empty when
// the list is empty.
std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes);

}  // namespace iap
