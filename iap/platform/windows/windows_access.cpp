// Windows grants every user read and write access to HID interfaces that are
// not system devices (keyboards and mice the system opens itself are not the
// IAP interface), so no interface is ever denied the way a hidraw node is.
#include "../hid_access.h"

namespace iap {

std::vector<DeniedHidNode> FindDeniedHidNodes() { return {}; }

std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes) {
  (void)nodes;
  return {};
}

}  // namespace iap
