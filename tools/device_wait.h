// Waiting for a device to be plugged in, woken by the platform's arrival
// notices (CreateDeviceNoticeSource: udev, the HID class, the virtual bus),
// not by asking the bus again and again.
#pragma once

#include <chrono>
#include <functional>

namespace kez::cli {

// True as soon as `present()` says so: asked once at the start and again
// after every arrival notice, until `limit` has passed. Without a notice
// source (no udev, no bus directory) only the first answer counts.
bool WaitForDevice(const std::function<bool()>& present, std::chrono::seconds limit);

}  // namespace kez::cli
