// The native Linux backend: hidraw nodes found through libudev.
#pragma once

#include <memory>

#include "hid_backend.h"
#include "notice_source.h"

namespace iap {

std::unique_ptr<HidBackend> CreateLinuxBackend();
// Hot-plug notices from a udev monitor on subsystem "hidraw"; nullptr when no
// monitor can be had.
std::unique_ptr<DeviceNoticeSource> CreateUdevNoticeSource();

}  // namespace iap
