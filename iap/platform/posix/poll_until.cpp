/*
 * Turns a time budget into a fixed deadline and polls for what is left of it.
 */
#include "poll_until.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace iap {

int PollUntil(int fd, short events, PollClock::time_point deadline) {
  for (;;) {
    // Rounded up: 0.4 ms left cut to 0 would end the wait early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - PollClock::now()).count();
    pollfd pfd{fd, events, 0};
    // A passed deadline still polls once with 0, so an event already pending is reported.
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (rc > 0) return pfd.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

PollClock::time_point DeadlineAfter(int timeoutMs) {
  return PollClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

}  // namespace iap
