// Which HID bus the library and the window's notices use. IAP_VHID_DIR set
// and not empty selects the virtual bus in that directory and nothing else:
// a value that does not name a usable directory (a typo, a file, a folder
// that is gone) gives no bus at all, never the real devices.
#pragma once

#include <string>

namespace iap {

struct BusChoice {
  enum class Kind { Native, Virtual, Unusable };
  Kind kind = Kind::Native;
  std::string directory;  // IAP_VHID_DIR for Virtual and Unusable
};

// Reads the environment now.
BusChoice ChooseBus();

}  // namespace iap
