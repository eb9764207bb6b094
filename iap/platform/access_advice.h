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

// The present native HID interfaces that this process may not open for
// reading and writing, in the bus's order.
std::vector<DeniedHidNode> FindDeniedHidNodes();

// What to tell the user about these interfaces and how to fix it; empty when
// the list is empty.
std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes);

// The interface every upgrade command goes over.
inline constexpr std::uint8_t kIapUsbInterface = 4;

struct UsbIds {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};

// The nodes of one interface of the given devices: advice about any other
// node (a mouse, another keyboard) would send the user after the wrong
// device. The same on every system.
inline std::vector<DeniedHidNode> KeepDeviceNodes(const std::vector<DeniedHidNode>& nodes,
                                                  const std::vector<UsbIds>& devices,
                                                  std::uint8_t usbInterface) {
  std::vector<DeniedHidNode> kept;
  for (const DeniedHidNode& node : nodes) {
    if (node.usbInterface != usbInterface) continue;
    for (const UsbIds& ids : devices) {
      if (node.vid == ids.vid && node.pid == ids.pid) {
        kept.push_back(node);
        break;
      }
    }
  }
  return kept;
}

}  // namespace iap
