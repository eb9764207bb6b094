// What each native platform folder provides (one such folder is built, chosen
// in iap/CMakeLists.txt): its backend and its arrival and removal notices.
// The factories (hid_backend.h, notice_source.h) put the virtual bus in front
// of them when IAP_VHID_DIR is set. The folder also answers access_advice.h.
#pragma once

#include <memory>

#include "hid_backend.h"
#include "notice_source.h"

namespace iap {

// nullptr when the system's HID interfaces cannot be reached.
std::unique_ptr<HidBackend> CreateNativeBackend();
// nullptr when the system's notices cannot be had.
std::unique_ptr<DeviceNoticeSource> CreateNativeNoticeSource();

}  // namespace iap
