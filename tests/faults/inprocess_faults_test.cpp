// Faults that need finer control than iap-devsim's flags, played by the
// in-process simulator: a device that vanishes on receiving a given frame,
// before answering it; and, at the library's C interface, a reply so late that
// it falls into the next command.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"
#include "fault_fixture.h"

namespace faults {
namespace {

struct VanishCase {
  const char* name;
  std::uint8_t command;  // the device disappears on receiving this frame ...
  int occurrence;        // ... the n-th of its kind, without answering it
  const char* stepMessage;
  const char* call;
  const char* nextStep;  // must never be called
  double pauseMs;        // the command's own pause before it reads
};

void PrintTo(const VanishCase& c, std::ostream* out) { *out << c.name; }

const VanishCase kVanishCases[] = {
    {"OnTheEraseFrame", 0x81, 1, "Erase failed!", "Erase", "Program", 300},
    {"OnTheSeventhProgramBlock", 0x80, 7, "Download failed!", "Program", "Verify", 0},
    {"OnTheLastVerifyBlock", 0x82, static_cast<int>(kBlocks), "Verification failed!", "Verify",
     "End", 0},
};

class InProcessFaultTest : public SimulatedDongle {
 protected:
  void SetUp() override {
    SimulatedDongle::SetUp();
    resources_.Set(kez::kPackageResourceId, TestPackage());
  }

  kez::test::MapResources resources_;
};

class VanishOnFrameTest : public InProcessFaultTest,
                          public ::testing::WithParamInterface<VanishCase> {};

TEST_P(VanishOnFrameTest, FailsTheStepAtOnce) {
  const VanishCase& c = GetParam();
  // Counted on the simulator's service thread only.
  auto seen = std::make_shared<int>(0);
  device_->SetHook([seen, c](const std::vector<std::uint8_t>& message) {
    devsim::HookAction action;
    if (message.size() > 1 && message[1] == c.command && ++*seen == c.occurrence) {
      action.kind = devsim::HookAction::Kind::Vanish;
    }
    return action;
  });

  TimedIap iap;
  kez::test::RecordingUi ui;
  const RunOutcome run = RunOnWorker(iap, resources_, ui, milliseconds(60000));
  ASSERT_EQ(run.started, 1);
  ASSERT_TRUE(run.ended);
  EXPECT_FALSE(device_->Present());

  EXPECT_EQ(Texts(run.messages), (std::vector<std::string>{c.stepMessage, kDongleFailed}));
  // The host learns of the unplug from the closed connection, not from a
  // read that runs out: the call ends right after its own pause.
  const CallRecord call = iap.First(c.call);
  ASSERT_EQ(call.name, c.call);
  std::printf("%s: %s returned %d after %.0f ms; the whole run took %.2f s\n", c.name, c.call,
              call.result, call.ms, run.seconds);
  EXPECT_EQ(call.result, 0);
  EXPECT_LT(call.ms, c.pauseMs + 1000) << c.call;
  // No later step was attempted.
  const std::string nextStep = c.nextStep;
  for (const CallRecord& made : iap.Calls()) EXPECT_NE(made.name, nextStep);
  const devsim::Counters counters = device_->GetCounters();
  const auto frames = [&](std::uint8_t cmd) {
    const auto it = counters.byCommand.find(cmd);
    return it == counters.byCommand.end() ? 0 : it->second;
  };
  EXPECT_EQ(frames(c.command), c.occurrence);

  EXPECT_TRUE(run.leakedDescriptors.empty()) << ::testing::PrintToString(run.leakedDescriptors);
  EXPECT_EQ(run.extraThreads, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, VanishOnFrameTest, ::testing::ValuesIn(kVanishCases),
                         [](const ::testing::TestParamInfo<VanishCase>& info) {
                           return std::string(info.param.name);
                         });

// Input is never discarded before a command, so a reply that comes after its
// command gave up is read by the next command, which judges it by its own
// rules: an information reply is no acknowledgement. A fresh search opens a
// fresh link and leaves the stale replies behind.
TEST_F(InProcessFaultTest, LateReplyFallsIntoTheNextCommand) {
  device_->ReplyLate(2600, devsim::kCmdGetDevInfo, 1);
  ASSERT_EQ(McuProgramIAP_SearchDevDe(), 1);

  DeviceInfo info{0xA5A5A5A5u, 0x5A5A, {0x11, 0x22}};
  auto start = Clock::now();
  EXPECT_EQ(McuProgramIAP_GetDevInfo(1, &info), 0);
  const double infoMs = MsSince(start);
  EXPECT_GE(infoMs, 1900);
  EXPECT_LE(infoMs, 4500);
  EXPECT_EQ(info.InfoLong, 0xA5A5A5A5u);  // untouched on failure
  EXPECT_EQ(info.ChipCode[0], 0x11);

  // End reads the information reply that arrives at 2.6 s.
  EXPECT_EQ(McuProgramIAP_End(), 0);

  ASSERT_EQ(McuProgramIAP_SearchDevDe(), 1);
  EXPECT_EQ(McuProgramIAP_End(), 1);
  EXPECT_EQ(McuProgramIAP_GetDevInfo(1, &info), 1);
  EXPECT_EQ(info.ChipCode[0], kChip);
}

}  // namespace
}  // namespace faults
