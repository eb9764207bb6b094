// Waiting for something another thread or process brings about: asks again
// at a steady pace, never longer than the limit.
#pragma once

#include <chrono>
#include <thread>

namespace kez::test {

// Calls `done` until it returns true or `limit` has passed (it is asked once
// more at the end); whether it did.
template <typename Done>
bool PollUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace kez::test
