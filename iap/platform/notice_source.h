// Arrival and removal notices of HID interfaces, for the window's presence
// tracking and the command line's waits. A source never calls the library; it
// exposes a descriptor that an event loop can watch (a socket on Windows) and
// hands out the notices that are ready.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace iap {

struct DeviceNotice {
  enum class Kind { Arrival, Removal };
  Kind kind;
  // Interface name in which "VID_", "PID_" and "MI_" can be found (in any case).
  std::string name;
};

class DeviceNoticeSource {
 public:
  virtual ~DeviceNoticeSource() = default;
  // Readable when notices are waiting.
  virtual int Fd() const = 0;
  // Drains what is ready; never blocks.
  virtual std::vector<DeviceNotice> ReadNotices() = 0;
};

// The virtual bus's directory monitor when IAP_VHID_DIR is set, otherwise the
// native monitor; nullptr when notices cannot be had, and when IAP_VHID_DIR
// is set but names no usable directory (bus_choice.h).
std::unique_ptr<DeviceNoticeSource> CreateDeviceNoticeSource();

enum class NoticeWait {
  Ready,     // notices are waiting
  TimedOut,  // none within the limit (or the wait was interrupted by a signal)
  Failed,    // waiting itself failed
};

// Waits at most `limit` for the source's descriptor to become readable, with
// the system's own wait (poll, WSAPoll).
NoticeWait WaitForNotices(const DeviceNoticeSource& source, std::chrono::milliseconds limit);

}  // namespace iap
