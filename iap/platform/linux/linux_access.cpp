// The access advice of the hidraw backend: nodes that access() refuses, and
// the udev rules that hand them to the logged-in user.
#include "access_advice.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "linux_udev.h"

namespace iap {

std::vector<DeniedHidNode> FindDeniedHidNodes() {
  std::vector<DeniedHidNode> denied;
  UniqueUdev context(udev_new());
  const auto devices = ListHidrawDevices(context.get());
  if (!devices) return denied;
  for (const auto& device : *devices) {
    const auto identity = IdentifyHidraw(device.get());
    if (!identity) continue;
    // access() honours the access lists that the uaccess tag puts on a node.
    if (::access(identity->path.devnode.c_str(), R_OK | W_OK) == 0) continue;
    if (errno != EACCES && errno != EPERM) continue;
    denied.push_back({FormatHidrawPath(identity->path), identity->path.vid.value_or(0),
                      identity->path.pid.value_or(0), identity->path.usbInterface});
  }
  return denied;
}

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
    text += "  " + node.path.substr(0, node.path.find('&')) + "\n";
  }
  text +=
      "Install the tool's udev rules (70-kez-iaptool.rules) into /etc/udev/rules.d or "
      "/usr/lib/udev/rules.d, run 'sudo udevadm control --reload-rules', then unplug the "
      "device and plug it in again.\n";
  return text;
}

}  // namespace iap
