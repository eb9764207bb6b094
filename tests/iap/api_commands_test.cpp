// The IAP commands through the exported C functions, against the simulator.
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "sim_fixture.h"

namespace iaptest {
namespace {

// The whole 65-byte report: the given leading bytes, zeros after them.
void ExpectFrame(const Bytes& frame, const Bytes& leading) {
  // A fatal check here returns from this helper only, so a frame of the wrong size is reported and
  // the calling test carries on.
  ASSERT_EQ(frame.size(), 65u);
  // `leading` may hold at most 65 bytes, because the copy below does not check the room in
  // `expected`.
  Bytes expected(65, 0);
  std::copy(leading.begin(), leading.end(), expected.begin());
  EXPECT_EQ(frame, expected);
}

// The exported functions take no handle, so the link is state of the whole process and outlives a
// test body. Each test therefore opens its link through Open, and TearDown closes it whether or
// not the test passed.
class Commands : public SimFixture {
 protected:
  void TearDown() override {
    // The link goes first, while the fixture's own state still stands; SimFixture is taken down
    // after it.
    McuProgramIAP_CloseDevice();
    SimFixture::TearDown();
  }
  // Opens a time-limited link to a fresh device.
  devsim::Device& Open(const devsim::DeviceConfig& config) {
    // The search is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value. A failed search is recorded and the test still runs on.
    devsim::Device& device = Add(config);
    EXPECT_EQ(McuProgramIAP_SearchDevDe(), 1);
    return device;
  }
  devsim::Device& Open() { return Open(Config("kbd")); }
};

// The frame is byte 0 at zero, the command, the data length, the data, then the low byte of the
// sum from the command on. With no data that gives 0x83 + 0x00 = 0x83. The count of one covers
// Open as well, so the search itself must leave no frame in the log.
TEST_F(Commands, EndSendsItsFrameAndSetsProgress100) {
  devsim::Device& device = Open();
  EXPECT_EQ(McuProgramIAP_End(), 1);
  auto frames = Frames(device);
  ASSERT_EQ(frames.size(), 1u);
  ExpectFrame(frames[0], {0x00, 0x83, 0x00, 0x83});
  EXPECT_EQ(McuProgramIAP_GetProgress(), 100);
}

TEST_F(Commands, DeviceInformationFrameAndRecord) {
  devsim::DeviceConfig config = Config("kbd");
  // Number 1 in the call below reads entry 0 here. Every byte of the two numbers differs, so a
  // swapped byte order would show in the record.
  config.info[0] = devsim::InfoRecord{0x04030201u, 0x0605, {0x21, 0x07}};
  devsim::Device& device = Open(config);
  DeviceInfo info{};
  EXPECT_EQ(McuProgramIAP_GetDevInfo(1, &info), 1);
  // Four data bytes follow the length, with the record number in the first: 0x84 + 0x04 + 0x01 =
  // 0x89.
  ExpectFrame(Frames(device).at(0), {0x00, 0x84, 0x04, 0x01, 0x00, 0x00, 0x00, 0x89});
  EXPECT_EQ(info.InfoLong, 0x04030201u);
  EXPECT_EQ(info.InfoShort, 0x0605);
  EXPECT_EQ(info.ChipCode[0], 0x21);
  EXPECT_EQ(info.ChipCode[1], 0x07);
}

TEST_F(Commands, WrongDeviceInformationMarkerLeavesRecordUntouched) {
  devsim::Device& device = Open();
  device.Garbage(devsim::GarbageKind::WrongMarker, 1, devsim::kCmdGetDevInfo);
  DeviceInfo info;
  // A zeroed record could not reveal a call that clears it before judging the reply, so a pattern
  // fills it. The memcmp below compares the whole structure, padding included.
  std::memset(&info, 0xAA, sizeof info);
  EXPECT_EQ(McuProgramIAP_GetDevInfo(2, &info), 0);
  DeviceInfo untouched;
  std::memset(&untouched, 0xAA, sizeof untouched);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

// One erase call with the start of the frame it must send and the pause, in milliseconds, it must
// keep after sending.
struct EraseCase {
  std::uint16_t address;
  std::uint16_t count;
  Bytes leading;
  double pauseMs;
};

TEST_F(Commands, EraseFramesAndPausesByCount) {
  // The address goes out divided by 16, low byte first: 0x1000 becomes 0x0100, sent as 00 01, and
  // 0x100F gives the same. The pause is 300 ms for each started 16 of the count, so 52 rounds up
  // to 4 and waits 1200 ms, while 0 waits not at all.
  const EraseCase cases[] = {
      {0x1000, 16, {0x00, 0x81, 0x04, 0x00, 0x01, 0x10, 0x00, 0x96}, 300},
      {0x1000, 48, {0x00, 0x81, 0x04, 0x00, 0x01, 0x30, 0x00, 0xB6}, 900},
      {0x1000, 52, {0x00, 0x81, 0x04, 0x00, 0x01, 0x34, 0x00, 0xBA}, 1200},
      // The low nibble of the address is not sent.
      {0x100F, 16, {0x00, 0x81, 0x04, 0x00, 0x01, 0x10, 0x00, 0x96}, 300},
      {0x2000, 0, {0x00, 0x81, 0x04, 0x00, 0x02, 0x00, 0x00, 0x87}, 0},
  };
  devsim::Device& device = Open();
  for (const EraseCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "address " << c.address << " count " << c.count);
    device.ClearLog();
    EXPECT_EQ(McuProgramIAP_Erase(c.address, c.count), 1);
    auto returned = std::chrono::steady_clock::now();
    auto log = device.FrameLog();
    ASSERT_EQ(log.size(), 1u);
    ExpectFrame(log[0].bytes, c.leading);
    // From the frame's arrival to the call's return: the pause before reading.
    double waited = MsBetween(log[0].time, returned);
    // The lower bound is what proves the pause, with 20 ms of tolerance; the upper one leaves a
    // second for a slow machine. For count 0 only the upper bound can fail.
    EXPECT_GE(waited, c.pauseMs - 20);
    EXPECT_LE(waited, c.pauseMs + 1000);
    EXPECT_EQ(McuProgramIAP_GetProgress(), 10);
  }
}

// Erase and end honour busy replies up to the fourth; the fifth fails the call
// without touching the progress counter.
TEST_F(Commands, BusyRepliesToEraseAndEnd) {
  // Four and five busy replies both make five sends: four busy answers and then a good one, or
  // five busy ones with no sixth try. The frame count is thus the same in every row, and the
  // result and the progress tell them apart.
  struct Case {
    const char* name;
    std::uint8_t command;
    std::function<int()> call;
    int busy;
    int result;
    int progressAfter;  // erase sets 0 on entry; End keeps what was there (7 = untouched)
  };
  // Erase is called with count 0 so that no pause is added to each of the five sends.
  const Case cases[] = {
      {"erase 4 busy", devsim::kCmdErase, [] { return McuProgramIAP_Erase(0x1000, 0); }, 4, 1, 10},
      {"erase 5 busy", devsim::kCmdErase, [] { return McuProgramIAP_Erase(0x1000, 0); }, 5, 0, 0},
      {"end 4 busy", devsim::kCmdEnd, [] { return McuProgramIAP_End(); }, 4, 1, 100},
      {"end 5 busy", devsim::kCmdEnd, [] { return McuProgramIAP_End(); }, 5, 0, -1},
  };
  devsim::Device& device = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known progress value before the call: erase with no reply judged
    // against it is not possible, so take it from a completed erase (10).
    ASSERT_EQ(McuProgramIAP_Erase(0x1000, 0), 1);
    device.ClearFaults();
    device.ClearLog();
    // The busy replies are set only after the preparing erase, which would otherwise use up those
    // meant for the erase rows.
    device.BusyNext(c.busy, c.command);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(device.FrameLog().size(), 5u);
    // In the table -1 means unchanged, which here is the 10 left by the preparing erase.
    EXPECT_EQ(McuProgramIAP_GetProgress(), c.progressAfter == -1 ? 10 : c.progressAfter);
    device.ClearFaults();
  }
}

// Unlike erase and end, a command such as SetPower has no allowance for busy replies: the first
// one ends the call with a single frame sent.
TEST_F(Commands, BusyToAPlainCommandFailsWithoutASecondSend) {
  devsim::Device& device = Open();
  device.BusyNext(1);
  EXPECT_EQ(McuProgramIAP_SetPower(3), 0);
  EXPECT_EQ(device.FrameLog().size(), 1u);
}

TEST_F(Commands, RefusedEndFailsButSetsProgress100) {
  devsim::Device& device = Open();
  // Leaves the progress at 10, so the 100 read below can only come from the refused End.
  ASSERT_EQ(McuProgramIAP_Erase(0x1000, 0), 1);
  device.Refuse(devsim::kCmdEnd);
  EXPECT_EQ(McuProgramIAP_End(), 0);
  // A refusal still moves the counter, whereas a fifth busy reply leaves it alone. Progress 100
  // therefore does not prove that End succeeded; only its return value does.
  EXPECT_EQ(McuProgramIAP_GetProgress(), 100);
}

TEST_F(Commands, LastTransferStatusAndAbortBetweenExchanges) {
  devsim::Device& device = Open();
  ASSERT_EQ(McuProgramIAP_End(), 1);
  EXPECT_EQ(IapExt_LastTransferStatus(), IAPEXT_XFER_OK);

  // An abort request stops the next command before its frame goes out, and
  // every later one until it is cleared.
  IapExt_RequestAbort();
  EXPECT_EQ(McuProgramIAP_End(), 0);
  EXPECT_EQ(McuProgramIAP_SetPower(3), 0);
  EXPECT_EQ(IapExt_LastTransferStatus(), IAPEXT_XFER_ABORTED);
  IapExt_ClearAbort();
  // The one frame is that of the first End, so neither aborted call sent anything. The next End
  // then works over the same link, without a new search.
  EXPECT_EQ(device.FrameLog().size(), 1u);
  EXPECT_EQ(McuProgramIAP_End(), 1);

  device.Silence(devsim::kCmdEnd);
  EXPECT_EQ(McuProgramIAP_End(), 0);
  EXPECT_EQ(IapExt_LastTransferStatus(), IAPEXT_XFER_TIMEOUT);

  // Unplugging comes last because nothing can be exchanged afterwards. The silence set above still
  // stands, yet the status must now be GONE and not TIMEOUT.
  device.Unplug();
  EXPECT_EQ(McuProgramIAP_End(), 0);
  EXPECT_EQ(IapExt_LastTransferStatus(), IAPEXT_XFER_GONE);
}

// A reply cut short is judged by the bytes that arrived, never by the zeros
// after them: a refused status cut off must not read as done (0). Each reply
// kind, cut just before the last byte its judge reads, fails as a refused
// transfer; whole, it is judged as usual.
TEST_F(Commands, ShortRepliesAreFailedTransfers) {
  const Bytes block(48, 0x11);  // differs from the erased flash: verify refuses it
  DeviceInfo info{};
  struct Case {
    const char* name;
    std::function<void(devsim::Device&)> faults;
    std::function<int()> call;
    int result;
    int status;
  };
  // The lengths mark where each judge stops reading. End needs 4 bytes, its status being in byte
  // 3; identification fails with 3, and device information fails with 10 but passes with 11. The
  // verify row needs no Refuse call, since its block really differs from the flash.
  const Case cases[] = {
      {"refused end, 2 bytes",
       [&](devsim::Device& d) {
         // Refuse makes the true answer a refusal and ShortReply cuts it before the status byte.
         // Without the first, the row would not show a refusal being mistaken for done.
         d.Refuse(devsim::kCmdEnd);
         d.ShortReply(devsim::kCmdEnd, 2, devsim::kStatusRefused);
       },
       [] { return McuProgramIAP_End(); }, 0, IAPEXT_XFER_REFUSED},
      {"refused verify block, 3 bytes",
       [&](devsim::Device& d) { d.ShortReply(devsim::kCmdVerify, 3, devsim::kStatusRefused); },
       [&] { return McuProgramIAP_Verify(block.data(), 48, 1, 0x1000); }, 0, IAPEXT_XFER_REFUSED},
      {"done end, 4 bytes", [](devsim::Device& d) { d.ShortReply(devsim::kCmdEnd, 4); },
       [] { return McuProgramIAP_End(); }, 1, IAPEXT_XFER_OK},
      {"refused identification, 2 bytes",
       [](devsim::Device& d) {
         d.Refuse(devsim::kCmdIdentify);
         d.ShortReply(devsim::kCmdIdentify, 2, devsim::kStatusRefused);
       },
       [] { return McuProgramIAP_GetFirmwareCnt_KEZ(); }, 0, IAPEXT_XFER_REFUSED},
      {"identification without its value",
       [](devsim::Device& d) { d.ShortReply(devsim::kCmdIdentify, 3); },
       [] { return McuProgramIAP_GetFirmwareCnt_KEZ(); }, 0, IAPEXT_XFER_REFUSED},
      {"refused device information, 2 bytes",
       [](devsim::Device& d) {
         d.Refuse(devsim::kCmdGetDevInfo);
         d.ShortReply(devsim::kCmdGetDevInfo, 2, devsim::kStatusRefused);
       },
       [&] { return McuProgramIAP_GetDevInfo(1, &info); }, 0, IAPEXT_XFER_REFUSED},
      {"device information without its last byte",
       [](devsim::Device& d) { d.ShortReply(devsim::kCmdGetDevInfo, 10); },
       [&] { return McuProgramIAP_GetDevInfo(1, &info); }, 0, IAPEXT_XFER_REFUSED},
      {"device information, 11 bytes",
       [](devsim::Device& d) { d.ShortReply(devsim::kCmdGetDevInfo, 11); },
       [&] { return McuProgramIAP_GetDevInfo(1, &info); }, 1, IAPEXT_XFER_OK},
  };
  devsim::Device& device = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the faults of the row before, which could otherwise cut or refuse this row's reply
    // too. The link stays open throughout, so a failed transfer must not spoil the next command.
    device.ClearFaults();
    c.faults(device);
    EXPECT_EQ(c.call(), c.result);
    // A return of 0 does not say why a call failed, so the status is checked as well. It belongs
    // to the latest transfer and has to be read before another call.
    EXPECT_EQ(IapExt_LastTransferStatus(), c.status);
  }
}

TEST_F(Commands, IdentificationPausesAndReturnsTheValue) {
  devsim::Device& device = Open();
  const std::string tool = KEZ_TOOL_IDENT_TEXT;
  const std::string customer = KEZ_CUSTOMER_IDENT_TEXT;
  struct Case {
    std::function<int()> call;
    std::string text;
    std::uint8_t value;
    int result;
  };
  // The two functions send different texts, and each must return the device's value unchanged.
  // 0xFE shows that a value above 0x7F does not come back negative.
  const Case cases[] = {
      {McuProgramIAP_GetFirmwareCnt, tool, 3, 3},
      {McuProgramIAP_GetFirmwareCnt_KEZ, customer, 0xFE, 0xFE},
      // Value 0 cannot be told from a failure.
      {McuProgramIAP_GetFirmwareCnt_KEZ, customer, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " value " + std::to_string(c.value));
    device.SetIdentValue(c.value);
    device.ClearLog();
    auto called = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(), c.result);
    auto log = device.FrameLog();
    ASSERT_EQ(log.size(), 1u);
    // This pause lies before the frame, so it is measured from the call to the arrival; the erase
    // pause lies after its frame.
    EXPECT_GE(MsBetween(called, log[0].time), 800.0);
    // The expected frame is built from the text itself: command, length, characters without a
    // terminator, checksum. These take four bytes beside the text, so it can have at most 61
    // characters in a 65-byte report.
    Bytes leading{0x00, 0x5A, static_cast<std::uint8_t>(c.text.size())};
    unsigned sum = 0x5A + c.text.size();
    for (char ch : c.text) {
      leading.push_back(static_cast<std::uint8_t>(ch));
      sum += static_cast<std::uint8_t>(ch);
    }
    // The sum is kept wide while adding and cut to its low byte only here.
    leading.push_back(static_cast<std::uint8_t>(sum));
    ExpectFrame(log[0].bytes, leading);
  }
}

struct PlainCase {
  const char* name;
  std::function<int()> call;
  Bytes leading;
};

TEST_F(Commands, PlainCommandFrames) {
  // Being static, the array can be named in the lambdas below without a capture.
  static const std::uint8_t descriptor[3] = {0x12, 0x01, 0x00};
  // Numbers wider than a byte go low byte first: 0x05AC is sent as AC 05. Carries out of the
  // checksum are dropped, as in the power row, where 0xC1 + 0x01 + 0xFF = 0x1C1 is sent as 0xC1.
  // The first argument of SetDevCHR selects the command: 0 gives 0xE2, 1 gives 0xE3 and the 9
  // tried here gives 0xE4.
  const PlainCase cases[] = {
      {"restart", McuProgramIAP_Restart, {0x00, 0xE0, 0x00, 0xE0}},
      {"delete info", McuProgramIAP_DeleteInfo, {0x00, 0xE5, 0x00, 0xE5}},
      {"set default", McuProgramIAP_SetDefault, {0x00, 0xE6, 0x00, 0xE6}},
      {"channel", [] { return McuProgramIAP_SetChannel(0x11); }, {0x00, 0xC0, 0x01, 0x11, 0xD2}},
      {"power", [] { return McuProgramIAP_SetPower(0xFF); }, {0x00, 0xC1, 0x01, 0xFF, 0xC1}},
      {"capacitance",
       [] { return McuProgramIAP_SetCapacitance(2); },
       {0x00, 0xC2, 0x01, 0x02, 0xC5}},
      {"vid pid",
       [] { return McuProgramIAP_SetVIDPID(0x05AC, 0x024F); },
       {0x00, 0xE1, 0x04, 0xAC, 0x05, 0x4F, 0x02, 0xE7}},
      {"descriptor 0",
       [] { return McuProgramIAP_SetDevCHR(0, descriptor, 3); },
       {0x00, 0xE2, 0x03, 0x12, 0x01, 0x00, 0xF8}},
      {"descriptor 1",
       [] { return McuProgramIAP_SetDevCHR(1, descriptor, 3); },
       {0x00, 0xE3, 0x03, 0x12, 0x01, 0x00, 0xF9}},
      {"descriptor other",
       [] { return McuProgramIAP_SetDevCHR(9, descriptor, 3); },
       {0x00, 0xE4, 0x03, 0x12, 0x01, 0x00, 0xFA}},
  };
  devsim::Device& device = Open();
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.name);
    device.ClearLog();
    EXPECT_EQ(c.call(), 1);
    auto frames = Frames(device);
    ASSERT_EQ(frames.size(), 1u);
    ExpectFrame(frames[0], c.leading);
  }
}

TEST_F(Commands, DescriptorBoundsAndLargestFrame) {
  devsim::Device& device = Open();
  // One byte more than a frame can carry, so the refused call with length 62 still points at real
  // data.
  std::array<std::uint8_t, 62> data;
  data.fill(0xFF);
  // 61 bytes fill the frame: the checksum lands in the report's last byte.
  EXPECT_EQ(McuProgramIAP_SetDevCHR(1, data.data(), 61), 1);
  auto frames = Frames(device);
  ASSERT_EQ(frames.size(), 1u);
  // 61 + 61 * 0xFF is 61 * 256, which adds nothing to the low byte, so the checksum expected in
  // byte 64 equals the command, 0xE3.
  unsigned sum = 0xE3 + 61 + 61 * 0xFF;
  EXPECT_EQ(frames[0][2], 61);
  EXPECT_EQ(frames[0][64], static_cast<std::uint8_t>(sum));
  // Longer than a frame, or no bytes behind a length: refused, nothing sent.
  device.ClearLog();
  EXPECT_EQ(McuProgramIAP_SetDevCHR(1, data.data(), 62), 0);
  EXPECT_EQ(McuProgramIAP_SetDevCHR(1, nullptr, 4), 0);
  EXPECT_EQ(McuProgramIAP_GetDevInfo(1, nullptr), 0);
  EXPECT_EQ(device.FrameLog().size(), 0u);
}

TEST_F(Commands, WithoutALinkEveryCommandFailsAndSendsNothing) {
  devsim::Device& device = Open();
  // Brings the progress to 100 over a working link, so that the calls made after the close can be
  // shown to leave it alone.
  ASSERT_EQ(McuProgramIAP_End(), 1);
  ASSERT_EQ(McuProgramIAP_GetProgress(), 100);
  McuProgramIAP_CloseDevice();
  device.ClearLog();
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  DeviceInfo info{};
  // Erase is missing from this list because it sets the progress to 0 even without a link; it is
  // checked separately after the others.
  const std::function<int()> calls[] = {
      McuProgramIAP_GetFirmwareCnt,
      McuProgramIAP_GetFirmwareCnt_KEZ,
      [&] { return McuProgramIAP_GetDevInfo(1, &info); },
      McuProgramIAP_End,
      McuProgramIAP_Restart,
      McuProgramIAP_DeleteInfo,
      McuProgramIAP_SetDefault,
      [] { return McuProgramIAP_SetChannel(1); },
      [] { return McuProgramIAP_SetPower(1); },
      [] { return McuProgramIAP_SetCapacitance(1); },
      [] { return McuProgramIAP_SetVIDPID(1, 2); },
      [&] { return McuProgramIAP_SetDevCHR(1, bytes, 4); },
      [&] { return McuProgramIAP_Program(bytes, 4, 1, 0x1000); },
      [&] { return McuProgramIAP_Verify(bytes, 4, 1, 0x1000); },
  };
  // The limit of 500 ms is below a single identification pause of 800 ms, so even one of the two
  // identification calls pausing would fail the test.
  auto started = std::chrono::steady_clock::now();
  for (const auto& call : calls) EXPECT_EQ(call(), 0);
  // No identification pause either: nothing is attempted without a link.
  EXPECT_LT(MsBetween(started, std::chrono::steady_clock::now()), 500.0);
  EXPECT_EQ(McuProgramIAP_GetProgress(), 100);
  EXPECT_EQ(McuProgramIAP_Erase(0x1000, 16), 0);
  EXPECT_EQ(McuProgramIAP_GetProgress(), 0);
  EXPECT_EQ(device.FrameLog().size(), 0u);
  // None of the calls may have opened a link of its own to get its work done.
  EXPECT_EQ(ConnectionsSettled({&device}, {0}), std::vector<int>{0});
}

}  // namespace
}  // namespace iaptest
