// Which HID bus the library and the window's notices use. A bus directory
// (IapExt_SetBusDirectory, else IAP_VHID_DIR) that is not empty selects the
// virtual bus in that directory and nothing else: one that does not name a
// usable directory (a typo, a file, a folder that is gone) gives no bus at
// all, never the real devices.
#pragma once

#include <string>

namespace iap {

struct BusChoice {
  enum class Kind { Native, Virtual, Unusable };
  Kind kind = Kind::Native;
  std::string directory;  // the bus directory for Virtual and Unusable
};

// Judges `directory` now; "" is the native bus.
BusChoice ChooseBus(const std::string& directory);
// Judges IAP_VHID_DIR now.
BusChoice ChooseBus();

}  // namespace iap
