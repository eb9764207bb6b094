// A fresh virtual HID bus per test: a unique temporary directory, the library
// pointed at it through IAP_VHID_DIR (the library follows the variable when it
// changes), and an in-process simulator serving it.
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

namespace iaptest {

using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

inline std::filesystem::path MakeTempDir() {
  // Short paths: socket paths must fit sockaddr_un.
  std::string pattern = "/tmp/iapt-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline double MsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ::setenv("IAP_VHID_DIR", dir_.c_str(), 1);
    sim_ = std::make_unique<devsim::Simulator>(dir_);
  }
  void TearDown() override {
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static devsim::DeviceConfig Config(const std::string& name, std::uint16_t vid = 0x1234,
                                     std::uint16_t pid = 0x5678) {
    devsim::DeviceConfig config;
    config.name = name;
    config.vendorId = vid;
    config.productId = pid;
    return config;
  }

  devsim::Device& Add(const devsim::DeviceConfig& config) { return sim_->AddDevice(config); }
  devsim::Device& Add(const std::string& name, std::uint16_t vid = 0x1234, std::uint16_t pid = 0x5678) {
    return Add(Config(name, vid, pid));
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

  std::filesystem::path dir_;
  std::unique_ptr<devsim::Simulator> sim_;
};

}  // namespace iaptest
