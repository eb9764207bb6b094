// How a target ended, as the engine tells a front end: the step, the kind of
// failure from the library's account of it, and what the device was left with.
#include <gtest/gtest.h>

#include "McuProgramIAPExt.h"
#include "engine_fixture.h"
#include "upgrade_observer.h"
#include "targets.h"
#include "upgrade_target.h"

namespace kez::test {
namespace {

// Runs one dongle upgrade per table row against the scripted library and compares the reported
// outcome with the row. The fake's default answers lead to a complete upgrade, and a row's script
// changes just enough of them to make one step fail. The script has to be applied before
// UpgradeTarget is called, because the engine draws its answers during the run. The outcome is
// then checked against the row and against the text shown in the window.
struct Row {
  const char* name;
  std::function<void(FakeIap&)> script;
  UpgradeStep step;
  FailureKind failure;
  DeviceChange change;
  // Compared even when empty: a row that leaves it out demands that no command is named.
  const char* command = "";  // the command that failed
  // Empty means the row does not fix the wording; the test still requires the outcome to carry the
  // window's text.
  const char* message = "";
};

const Row kRows[] = {
    {"NothingPresent", [](FakeIap& f) { f.chipSearch = [](auto, auto) { return 0; }; },
     UpgradeStep::Searching, FailureKind::NoDevice, DeviceChange::Untouched, "",
     "Device not connected!"},
    // Held under the primary identifiers, nothing under the secondary ones:
    // still held.
    {"HeldThenNothing",
     [](FakeIap& f) {
       f.chipSearch = [](auto, auto) { return 0; };
       // The lambda sees the last logged call, and PrimarySearch() is that log text letter for
       // letter, "Search 25 1a2b:0001". If the log format or the identifiers change on one side
       // only, the comparison fails and the row gets the "none" answer for both searches.
       f.searchOutcome = [](const std::string& call) {
         return call == PrimarySearch() ? IAPEXT_SEARCH_IN_USE : IAPEXT_SEARCH_NONE;
       };
       // The test body expects this same number in the outcome of every InUse row.
       f.holderPid = 4242;
     },
     UpgradeStep::Searching, FailureKind::InUse, DeviceChange::Untouched},
    {"SilentToDeviceInformation",
     [](FakeIap& f) {
       f.chipSearch = [](auto, auto) { return 0; };
       f.searchOutcome = [](const std::string& call) {
         return call == PrimarySearch() ? IAPEXT_SEARCH_NOT_ANSWERING : IAPEXT_SEARCH_NONE;
       };
       f.unanswered = 0x84;
     },
     UpgradeStep::Searching, FailureKind::NotAnswering, DeviceChange::Untouched,
     "device information"},
    {"ClosedToThisUser",
     [](FakeIap& f) {
       f.chipSearch = [](auto, auto) { return 0; };
       f.searchOutcome = [](const std::string&) { return IAPEXT_SEARCH_NO_PERMISSION; };
     },
     UpgradeStep::Searching, FailureKind::NoPermission, DeviceChange::Untouched},
    {"NoBus",
     [](FakeIap& f) {
       f.chipSearch = [](auto, auto) { return 0; };
       f.searchOutcome = [](const std::string&) { return IAPEXT_SEARCH_NO_BUS; };
     },
     UpgradeStep::Searching, FailureKind::NoBus, DeviceChange::Untouched},
    {"FoundButIdentificationTimesOut",
     [](FakeIap& f) {
       // Changing the fallback rather than the queue makes every identification fail, however
       // often the engine tries.
       f.identify.fallback = 0;
       f.transferStatus = IAPEXT_XFER_TIMEOUT;
     },
     UpgradeStep::Identifying, FailureKind::NotAnswering, DeviceChange::Untouched, "identification",
     "This device does not support firmware download!"},
    // Found under the primary identifiers but silent, then not found at all:
    // still the silent device.
    {"SilentThenNotFound",
     [](FakeIap& f) {
       // The two expectations come from different attempts: step, kind and command stay with the
       // silent device under the primary identifiers, while the message is that of the later
       // search that found nothing.
       f.chipSearch = [](std::uint16_t vid, auto) { return vid == kPrimaryVid ? 1 : 0; };
       f.identify.fallback = 0;
       f.transferStatus = IAPEXT_XFER_TIMEOUT;
     },
     UpgradeStep::Identifying, FailureKind::NotAnswering, DeviceChange::Untouched, "identification",
     "Device not connected!"},
    {"GenerationRefused", [](FakeIap& f) { f.chipCode0 = 0x35; }, UpgradeStep::Identifying,
     FailureKind::InputRefused, DeviceChange::Untouched, "", "Firmware version does not match!"},
    {"IdentifiersRefused", [](FakeIap& f) { f.setVidPid.fallback = 0; }, UpgradeStep::Configuring,
     FailureKind::DeviceRefused, DeviceChange::Reconfigured, "identifiers",
     "Failed to set VID PID!"},
    {"EraseRefused", [](FakeIap& f) { f.erase.fallback = 0; }, UpgradeStep::Erasing,
     FailureKind::DeviceRefused, DeviceChange::Erased, "erase", "Erase failed!"},
    {"GoneWhileWriting",
     [](FakeIap& f) {
       f.program.fallback = 0;
       f.transferStatus = IAPEXT_XFER_GONE;
     },
     UpgradeStep::Writing, FailureKind::DeviceGone, DeviceChange::PartlyWritten, "program",
     "Download failed!"},
    {"VerifyTimesOut",
     [](FakeIap& f) {
       f.verify.fallback = 0;
       f.transferStatus = IAPEXT_XFER_TIMEOUT;
     },
     UpgradeStep::Verifying, FailureKind::TransferTimedOut, DeviceChange::PartlyWritten, "verify"},
    {"AbortedBeforeEnd",
     [](FakeIap& f) {
       // The end command is refused after programming and verifying have succeeded, yet the
       // expected change is still PartlyWritten; only a run that gets through the end counts as
       // Written.
       f.end.fallback = 0;
       f.transferStatus = IAPEXT_XFER_ABORTED;
     },
     UpgradeStep::Finishing, FailureKind::Interrupted, DeviceChange::PartlyWritten, "end"},
    {"AnotherProgramAnsweredWhileErasing",
     [](FakeIap& f) {
       // The same refused erase as in EraseRefused; the transfer status alone turns the kind from
       // DeviceRefused into OtherProgram. In both rows the device counts as erased although the
       // command failed.
       f.erase.fallback = 0;
       f.transferStatus = IAPEXT_XFER_STRAY;
     },
     UpgradeStep::Erasing, FailureKind::OtherProgram, DeviceChange::Erased, "erase"},
    // The target is selected again right before verifying; that question
    // failing fails the verify step.
    {"SelectingAgainBeforeVerifyFails",
     [](FakeIap& f) {
       // The first device information question is answered 1 and the second 0. The transfer status
       // stays at its default 0, and the expected kind is then a plain refusal by the device.
       f.devInfo.queue = {1, 0};
     },
     UpgradeStep::Verifying, FailureKind::DeviceRefused, DeviceChange::PartlyWritten,
     "device information"},
    {"Upgraded", [](FakeIap&) {}, UpgradeStep::Finishing, FailureKind::None, DeviceChange::Written},
};

class OutcomeTest : public EngineTest, public ::testing::WithParamInterface<Row> {
 public:
  // GoogleTest builds a new fixture for each row, so scripts and settings do not leak from one row
  // into the next. The image is 0x100 bytes long, enough for BinaryImage to place the
  // identification byte 0x2C at offset 8.
  void SetUp() override { Install(Description(0, kTargetDongleBit), BinaryImage(0x100, 0x2C)); }
};

TEST_P(OutcomeTest, TellsStepKindAndChange) {
  const Row& row = GetParam();
  // A script reaches only the fake, so this row's package setting is made here. It has to follow
  // SetUp, where Install overwrites all settings, and it depends on the row's name: renaming the
  // row drops the setting.
  if (std::string(row.name) == "IdentifiersRefused") state.Settings.SetIds = 1;
  row.script(iap);
  TargetOutcome outcome;
  const int result = UpgradeTarget(ctx, TargetType::Dongle, outcome);
  // UpgradeTarget returns 1 for success and 0 for failure, and the next check ties the outcome's
  // own flag to that result.
  EXPECT_EQ(result, row.failure == FailureKind::None ? 1 : 0);
  EXPECT_EQ(outcome.upgraded, result == 1);
  EXPECT_EQ(outcome.target, TargetType::Dongle);
  EXPECT_EQ(outcome.step, row.step);
  EXPECT_EQ(outcome.failure, row.failure);
  EXPECT_EQ(outcome.change, row.change);
  EXPECT_EQ(outcome.command, row.command);
  if (*row.message != '\0') EXPECT_EQ(outcome.message, row.message);
  if (row.failure == FailureKind::InUse) EXPECT_EQ(outcome.holderPid, 4242);
  if (row.failure == FailureKind::InputRefused) {
    EXPECT_FALSE(outcome.inputReason.empty());
    EXPECT_EQ(outcome.resourceId, DescribeTarget(TargetType::Dongle).resourceId);
  }
  // Exactly one window text per failure, and the outcome's is that one.
  if (result == 0) {
    // ASSERT rather than EXPECT, because front() on an empty list would be undefined behaviour. A
    // second message for the same failure fails the row as well.
    ASSERT_EQ(ui.Messages().size(), 1u);
    EXPECT_EQ(outcome.message, ui.Messages().front().text);
  }
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Rows, OutcomeTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kez::test
