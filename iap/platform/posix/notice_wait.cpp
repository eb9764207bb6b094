/*
 * Polls the source's descriptor once and maps the result to an outcome; the notices stay unread.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "notice_source.h"

namespace iap {

NoticeWait WaitForNotices(const DeviceNoticeSource& source, std::chrono::milliseconds limit) {
  pollfd fd{source.Fd(), POLLIN, 0};
  // Clamped because poll takes an int and would wait forever on a negative one.
  const int ready =
      ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
  if (ready > 0) return NoticeWait::Ready;
  if (ready == 0 || errno == EINTR) return NoticeWait::TimedOut;
  return NoticeWait::Failed;
}

}  // namespace iap
