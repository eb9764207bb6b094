// The fixture of the tests against the in-process simulator: a private
// directory of its own that is the virtual bus, and a simulator serving it.
// Tests of iap-devsim as a program build on DevsimTest (devsim_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "simulator.h"
#include "support/temp_dir.h"

namespace kez::test {

class SimulatorBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kezs");
    sim_ = std::make_unique<devsim::Simulator>(dir_);
  }
  // The simulator first: its devices remove their files from the bus.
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
  devsim::Device& Add(const std::string& name, std::uint16_t vid = 0x1234,
                      std::uint16_t pid = 0x5678) {
    return Add(Config(name, vid, pid));
  }

  std::filesystem::path dir_;  // the bus
  std::unique_ptr<devsim::Simulator> sim_;
};

}  // namespace kez::test
