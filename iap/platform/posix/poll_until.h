// Waiting on one descriptor against a deadline rather than a fixed time-out,
// so that a wait interrupted by a signal never starts its budget anew.
#pragma once

#include <chrono>

namespace iap {

using PollClock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`, resuming after signals.
// Returns the revents, 0 on time-out, -1 when polling itself failed.
int PollUntil(int fd, short events, PollClock::time_point deadline);

// Now plus the budget; a negative budget is none.
PollClock::time_point DeadlineAfter(int timeoutMs);

}  // namespace iap
