// A fresh virtual HID bus per test with an in-process simulator serving it,
// and the library pointed at it through IAP_VHID_DIR (the library follows the
// variable when it changes).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"
#include "support/poll.h"
#include "support/simulator_fixture.h"

namespace iaptest {

using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

inline double MsBetween(std::chrono::steady_clock::time_point a,
                        std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class SimFixture : public kez::test::SimulatorBusTest {
 protected:
  void SetUp() override {
    SimulatorBusTest::SetUp();
    ::setenv("IAP_VHID_DIR", dir_.c_str(), 1);
  }

  // Open connections per device, as the simulator's service thread sees
  // them: it notices a host's close a moment later, so this waits (up to 2 s)
  // for the expected picture before reporting what it saw.
  static std::vector<int> ConnectionsSettled(std::initializer_list<devsim::Device*> devices,
                                             const std::vector<int>& expected) {
    std::vector<int> open;
    kez::test::PollUntil(
        [&] {
          open.clear();
          for (devsim::Device* d : devices) open.push_back(d->OpenConnections());
          return open == expected;
        },
        Ms(2000), Ms(5));
    return open;
  }

  // The frames the device received, as sent (65 bytes each).
  static std::vector<Bytes> Frames(const devsim::Device& device) {
    std::vector<Bytes> frames;
    for (const auto& f : device.FrameLog()) frames.push_back(f.bytes);
    return frames;
  }
};

}  // namespace iaptest
