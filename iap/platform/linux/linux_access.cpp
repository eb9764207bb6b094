// The access advice of the hidraw backend: the udev rules that hand the
// refused nodes to the logged-in user.
#include "access_advice.h"

#include <cstdio>

namespace iap {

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
