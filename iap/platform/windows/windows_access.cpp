// The access advice of the Windows build. Windows grants the logged-in user
// read and write access to HID interfaces that the system does not hold
// itself (the IAP interface is not a keyboard or mouse collection), so no
// interface is ever denied the way a hidraw node is.
#include "access_advice.h"

namespace iap {

std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes) {
  (void)nodes;
  return {};
}

}  // namespace iap
