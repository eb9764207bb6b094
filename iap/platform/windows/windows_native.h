// The native backend of the Windows build (the HID class through SetupAPI).
#pragma once

#include <memory>

#include "../hid_backend.h"

namespace iap {

std::unique_ptr<HidBackend> CreateWindowsNativeBackend();

}  // namespace iap
