#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "notice_source.h"

namespace iap {

NoticeWait WaitForNotices(const DeviceNoticeSource& source, std::chrono::milliseconds limit) {
  WSAPOLLFD fd{};
  fd.fd = static_cast<SOCKET>(source.Fd());
  fd.events = POLLRDNORM;
  const int ready =
      ::WSAPoll(&fd, 1, static_cast<INT>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
  if (ready > 0) return NoticeWait::Ready;
  return ready == 0 ? NoticeWait::TimedOut : NoticeWait::Failed;
}

}  // namespace iap
