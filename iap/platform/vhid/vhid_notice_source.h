// Hot-plug notices of the virtual HID bus: arrival when NAME.json appears,
// removal when it disappears, named by the interface path. Interfaces already
// present are remembered without a notice, so that their removal can be named.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "notice_source.h"

namespace iap {

// The system's best watch of `dir`: inotify where there is one, otherwise the
// scan below. nullptr when the directory cannot be watched.
std::unique_ptr<DeviceNoticeSource> CreateVhidNoticeSource(const std::string& dir);

// How often the scan looks: short enough that a plugged-in device is picked
// up without a noticeable delay, long enough that a wait of minutes costs
// next to nothing.
inline constexpr std::chrono::milliseconds kVhidScanPeriod{250};

// Watches `dir` by scanning it on a thread of its own every `period` and
// comparing with the last scan: for systems without a directory watch (and
// a directory the watch cannot reach, such as a Linux folder seen from
// Windows programs under Wine). A device that is replugged between two scans
// shows as a removal and an arrival when its path or TCP port changed.
// nullptr when no wake-up channel can be had.
std::unique_ptr<DeviceNoticeSource> CreateVhidScanNoticeSource(const std::string& dir,
                                                               std::chrono::milliseconds period);

}  // namespace iap
