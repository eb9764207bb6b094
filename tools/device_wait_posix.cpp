/*
 * Sleeps in poll on the notice source's descriptor and asks the caller's predicate again only
 * after a batch with an arrival, each sleep being cut to what is left before one fixed deadline.
 */
#include <poll.h>

#include <cerrno>

#include "device_wait.h"
#include "notice_source.h"

namespace kez::cli {

bool WaitForDevice(const std::function<bool()>& present, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // The watch starts before the first look, so a device that arrives in
  // between is still noticed.
  const std::unique_ptr<iap::DeviceNoticeSource> notices = iap::CreateDeviceNoticeSource();
  if (present()) return true;
  if (notices == nullptr) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{notices->Fd(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    // Reached on a timeout and on a poll broken off by a signal (EINTR); both work out the time
    // left again, so signals do not stretch the wait.
    if (ready <= 0) continue;
    bool arrival = false;
    for (const auto& notice : notices->ReadNotices()) {
      arrival |= notice.kind == iap::DeviceNotice::Kind::Arrival;
    }
    if (arrival && present()) return true;
  }
}

}  // namespace kez::cli
