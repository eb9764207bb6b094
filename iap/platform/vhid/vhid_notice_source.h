// Hot-plug notices of the virtual HID bus: arrival when NAME.json appears,
// removal when it disappears, named by the interface path.
#pragma once

#include <memory>
#include <string>

#include "../notice_source.h"

namespace iap {

// Watches `dir` (inotify). Interfaces already present are remembered without
// a notice, so that their removal can be named. nullptr when the directory
// cannot be watched.
std::unique_ptr<DeviceNoticeSource> CreateVhidNoticeSource(const std::string& dir);

}  // namespace iap
