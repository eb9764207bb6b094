// What the native backend, its hot-plug monitor and the access check share:
// owning handles for libudev objects and the identity of a hidraw node read
// from its parents in sysfs.
#pragma once

#include <libudev.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux_hid_path.h"

namespace iap {

struct UdevUnref {
  void operator()(udev* p) const { udev_unref(p); }
  void operator()(udev_device* p) const { udev_device_unref(p); }
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
  void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
};
using UniqueUdev = std::unique_ptr<udev, UdevUnref>;
using UniqueUdevDevice = std::unique_ptr<udev_device, UdevUnref>;
using UniqueUdevEnumerate = std::unique_ptr<udev_enumerate, UdevUnref>;
using UniqueUdevMonitor = std::unique_ptr<udev_monitor, UdevUnref>;

// The identity of a hidraw node: its node and the markers of its path.
// vid/pid come from the parent HID device's HID_ID (bus:vendor:product), the
// interface number from the parent USB interface's bInterfaceNumber.
struct HidrawIdentity {
  HidrawPath path;         // no collection marker
  std::string hidSyspath;  // the parent HID device, where report_descriptor lives
};

std::optional<HidrawIdentity> IdentifyHidraw(udev_device* hidraw);

// The present hidraw nodes by node number; nullopt when they cannot be listed.
std::optional<std::vector<UniqueUdevDevice>> ListHidrawDevices(udev* context);

// The node's report descriptor as sysfs holds it; nullopt when unreadable.
std::optional<std::vector<std::uint8_t>> ReadSysfsReportDescriptor(const std::string& hidSyspath);

}  // namespace iap
