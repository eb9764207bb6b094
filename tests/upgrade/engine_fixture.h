// Shared set-up of the engine tests: a package state with known settings, a
// recording window, a scripted device library and a sleeper that only records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_iap.h"
#include "package_description.h"
#include "package_header.h"
#include "packer.h"
#include "support/hex_writer.h"
#include "support/map_resources.h"
#include "support/recording_ui.h"
#include "upgrade_context.h"

namespace kez::test {

inline constexpr std::uint8_t kChip = 0x25;
inline constexpr std::uint16_t kPrimaryVid = 0x1A2B;
inline constexpr std::uint16_t kPrimaryPid = 0x0001;
inline constexpr std::uint16_t kSecondaryVid = 0x3C4D;
inline constexpr std::uint16_t kSecondaryPid = 0x0002;

inline std::string PrimarySearch() { return "Search 25 1a2b:0001"; }
inline std::string SecondarySearch() { return "Search 25 3c4d:0002"; }

// A binary image of `length` bytes whose identification byte (offset 8) is `id`.
inline std::vector<std::uint8_t> BinaryImage(std::size_t length, std::uint8_t id,
                                             std::uint8_t seed = 0) {
  std::vector<std::uint8_t> image(length);
  for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + seed);
  if (length > 8) image[8] = id;
  return image;
}

inline PackageDescription Description(std::uint8_t language, std::uint8_t targets) {
  PackageDescription d;
  d.language = language;
  d.targets = targets;
  d.imageFormat = kImageFormatBinary;
  d.startAddress = 0x1000;
  d.settings.ChipType = kChip;
  d.settings.PrimaryVid = kPrimaryVid;
  d.settings.PrimaryPid = kPrimaryPid;
  d.settings.SecondaryVid = kSecondaryVid;
  d.settings.SecondaryPid = kSecondaryPid;
  return d;
}

class EngineTest : public ::testing::Test {
 public:
  EngineTest() { ctx.observer = &window; }

  // Puts a package straight into the state, as a successful load leaves it.
  void Install(const PackageDescription& d, const std::vector<std::uint8_t>& image) {
    state.ImageBuffer = BuildPlainPackage(d, image);
    state.Settings = d.settings;
    state.UiLanguage = d.language;
    state.DongleEnabled = (d.targets & kTargetDongleBit) ? 1 : 0;
    state.KeyboardAEnabled = (d.targets & kTargetKeyboardABit) ? 1 : 0;
    state.KeyboardBEnabled = (d.targets & kTargetKeyboardBBit) ? 1 : 0;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const UiMessage& m : ui.Messages()) texts.push_back(m.text);
    return texts;
  }

  PackageState state;
  RecordingUi ui;
  // The run as the window shows it; a test's own observer goes in window.also.
  RecordedRun window{ui, state};
  FakeIap iap;
  MapResources resources;
  std::vector<std::chrono::milliseconds> waits;
  UpgradeContext ctx{state, iap, resources,
                     [this](std::chrono::milliseconds d) { waits.push_back(d); }};
};

}  // namespace kez::test
