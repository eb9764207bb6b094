/*
 * Blocks on one source of arrival notices and asks the caller's predicate again only when a batch
 * of notices holds an arrival, with a single monotonic deadline bounding all the waits together.
 */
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
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const iap::NoticeWait wait = iap::WaitForNotices(*notices, left);
    if (wait == iap::NoticeWait::Failed) return false;
    // Not an answer yet: the top of the loop works out the time left again and alone decides that
    // the deadline has passed.
    if (wait == iap::NoticeWait::TimedOut) continue;
    bool arrival = false;
    for (const auto& notice : notices->ReadNotices()) {
      arrival |= notice.kind == iap::DeviceNotice::Kind::Arrival;
    }
    if (arrival && present()) return true;
  }
}

}  // namespace kez::cli
