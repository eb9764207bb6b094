#include "access_advice.h"

#include <cstdio>
#include <set>

namespace kez::cli {

namespace {

// The device node part of a native interface path ("/dev/hidraw3&vid_...").
std::string DeviceNode(const std::string& path) { return path.substr(0, path.find('&')); }

}  // namespace

std::vector<DeniedHidNode> DeniedNodes(const std::vector<InterfaceRecord>& records) {
  std::vector<DeniedHidNode> denied;
#if defined(__linux__)
  // A node with several collections is listed once per collection.
  std::set<std::string> seen;
  for (const InterfaceRecord& r : records) {
    if (!r.permissionDenied || r.virtualBus) continue;
    if (!seen.insert(DeviceNode(r.path)).second) continue;
    DeniedHidNode node{r.path, r.vendorId.value_or(0), r.productId.value_or(0), std::nullopt, r.iapInterface};
    if (r.interfaceNumber) node.usbInterface = static_cast<std::uint8_t>(*r.interfaceNumber);
    denied.push_back(std::move(node));
  }
#else
  // Windows grants the logged-in user the HID interfaces the system does not
  // hold itself (the IAP interface is not a keyboard or mouse collection):
  // nothing is denied the way a hidraw node is, and nothing needs advice.
  (void)records;
#endif
  return denied;
}

std::vector<DeniedHidNode> KeepDeviceNodes(const std::vector<DeniedHidNode>& nodes,
                                           const std::vector<UsbIds>& devices) {
  std::vector<DeniedHidNode> kept;
  for (const DeniedHidNode& node : nodes) {
    if (!node.iapInterface) continue;
    for (const UsbIds& ids : devices) {
      if (node.vid == ids.vid && node.pid == ids.pid) {
        kept.push_back(node);
        break;
      }
    }
  }
  return kept;
}

// hidraw nodes belong to root unless a udev rule hands them to the logged-in
// user.
std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes) {
  if (nodes.empty()) return {};
  std::string text = "No permission to open these HID interfaces:\n";
  for (const auto& node : nodes) {
    char line[64];
    std::snprintf(line, sizeof line, "  %04x:%04x", node.vid, node.pid);
    text += line;
    if (node.usbInterface) {
      std::snprintf(line, sizeof line, " interface %u", static_cast<unsigned>(*node.usbInterface));
      text += line;
    }
    text += "  " + DeviceNode(node.path) + "\n";
  }
  text +=
      "Install the tool's udev rules (70-kez-iaptool.rules) into /etc/udev/rules.d or "
      "/usr/lib/udev/rules.d, run 'sudo udevadm control --reload-rules', then unplug the "
      "device and plug it in again.\n";
  return text;
}

}  // namespace kez::cli
