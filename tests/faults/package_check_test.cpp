// A package whose last target's image is spoilt, run against the simulator:
// the run stops before anything reaches any device, so no keyboard is left
// on new firmware while the dongle keeps the old.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"
#include "fault_fixture.h"

namespace faults {
namespace {

struct SpoiltCase {
  const char* name;
  // The dongle's package resource, built from an all-targets description.
  Bytes (*dongleResource)(kez::PackageDescription description);
  std::vector<std::string> messages;
};

void PrintTo(const SpoiltCase& c, std::ostream* out) { *out << c.name; }

Bytes LfOnlyHex(kez::PackageDescription d) {
  std::string text = HexText(0, TestImage());
  std::string lf;
  for (char ch : text) {
    if (ch != '\r') lf += ch;
  }
  d.imageFormat = 0;
  return kez::BuildResource(d, Bytes(lf.begin(), lf.end()));
}

// A flat image whose resource ends half-way through it: what is missing
// would unscramble into the key's pattern and be written as firmware.
Bytes Truncated(kez::PackageDescription d) {
  Bytes resource = kez::BuildResource(d, TestImage());
  resource.resize(61 + TestImage().size() / 2);
  return resource;
}

// 1,056,768 bytes from 0x1000: the 16-bit block address wraps past 1 MiB and
// the tail would overwrite 0x0000-0x1000 before verification noticed.
Bytes WrapsTheBlockAddress(kez::PackageDescription d) {
  Bytes image = TestImage();
  image.resize(1056768, 0x5A);
  return kez::BuildResource(d, image);
}

const SpoiltCase kSpoiltCases[] = {
    {"LfOnlyDongleHex", LfOnlyHex, {"HEX to BIN failed!", kDongleFailed}},
    {"ImageWrapsTheBlockAddress",
     WrapsTheBlockAddress,
     {"Firmware image address out of range!", kDongleFailed}},
    {"TruncatedDongleResource",
     Truncated,
     {"Resource decompression failed!", "Dongle firmware update unsuccessfu![Err#1]"}},
};

class SpoiltPackageTest : public SimulatedDongle,
                          public ::testing::WithParamInterface<SpoiltCase> {};

TEST_P(SpoiltPackageTest, NothingIsSentToAnyDevice) {
  const SpoiltCase& c = GetParam();
  kez::PackageDescription all = TestDescription();
  all.targets = kez::kTargetDongleBit | kez::kTargetKeyboardABit | kez::kTargetKeyboardBBit;
  kez::test::MapResources resources;
  resources.Set(kez::kPackageResourceId, c.dongleResource(all));
  // Both keyboard slots are sound: the old sequence would have flashed them.
  resources.Set(kez::kKeyboardAResourceId, kez::BuildResource(all, TestImage()));
  resources.Set(kez::kKeyboardBResourceId, kez::BuildResource(all, TestImage()));
  const Bytes flashBefore[] = {device_->Flash(1), device_->Flash(2), device_->Flash(3)};

  TimedIap iap;
  kez::test::RecordingUi ui;
  const RunOutcome run = RunOnWorker(iap, resources, ui, milliseconds(60000));

  EXPECT_EQ(run.started, 1);
  EXPECT_EQ(Texts(run.messages), c.messages);
  EXPECT_TRUE(device_->FrameLog().empty());
  for (int selector = 1; selector <= 3; ++selector) {
    EXPECT_TRUE(device_->Flash(selector) == flashBefore[selector - 1]) << "selector " << selector;
  }
  for (const CallRecord& call : iap.Calls()) EXPECT_EQ(call.name, "SearchDevEx");
}

// StartAddress 0 means 0x1000 for the erase too: the boot area stays as it was.
TEST_F(SimulatedDongle, StartAddressZeroLeavesTheBootArea) {
  kez::PackageDescription d = TestDescription();
  d.startAddress = 0;
  kez::test::MapResources resources;
  resources.Set(kez::kPackageResourceId, kez::BuildResource(d, TestImage()));
  const Bytes boot(kImageStart, 0x42);
  device_->WriteFlash(1, 0, boot);

  TimedIap iap;
  kez::test::RecordingUi ui;
  const RunOutcome run = RunOnWorker(iap, resources, ui, milliseconds(60000));

  EXPECT_EQ(Texts(run.messages), (std::vector<std::string>{kDongleSucceeded}));
  const Bytes flash = device_->Flash(1);
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin()));
  const Bytes image = TestImage();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + kImageStart));
}

INSTANTIATE_TEST_SUITE_P(AllTargets, SpoiltPackageTest, ::testing::ValuesIn(kSpoiltCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
