// The access check of linux_access.h for the Windows build. Windows grants
// the logged-in user read and write access to HID interfaces that the system
// does not hold itself (the IAP interface is not a keyboard or mouse
// collection), so no interface is ever denied the way a hidraw node is.
#include "../linux/linux_access.h"

namespace iap {

std::vector<DeniedHidNode> FindDeniedHidNodes() { return {}; }

// Nothing is ever denied here, so nothing is ever kept.
std::vector<DeniedHidNode> KeepDeviceNodes(const std::vector<DeniedHidNode>& nodes,
                                           const std::vector<UsbIds>& devices,
                                           std::uint8_t usbInterface) {
  (void)nodes;
  (void)devices;
  (void)usbInterface;
  return {};
}

std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes) {
  (void)nodes;
  return {};
}

}  // namespace iap
