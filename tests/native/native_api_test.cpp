// The exported library functions over the native backend, against devices
// emulated under umockdev (run through umockdev-wrapper). The test plays the
// device side itself: a small responder that speaks the IAP replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "McuProgramIAP.h"
#include "emulated_hid.h"

namespace {

using kez::test::Bytes;
using kez::test::EmulatedHidBus;
using kez::test::EmulatedNode;
using kez::test::IapDescriptor;
using kez::test::KeyboardDescriptor;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kVid = 0x4B45;
constexpr std::uint16_t kPid = 0x5A01;
constexpr std::uint8_t kChip = 0x25;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The device side of the IAP protocol, as far as these tests need it. Input
// reports go out without a report id byte, as the kernel hands over reports
// of a device that numbers none: reply byte N of the report is index N-1.
class Responder {
 public:
  // The handler captures this, so the responder has to stay alive and in place while the host
  // writes reports. OnReport then runs on umockdev's handler thread, not on the test's.
  explicit Responder(EmulatedNode& node) : node_(node) {
    node.onReport = [this](EmulatedNode& n, std::span<const std::uint8_t> report) {
      OnReport(n, report);
    };
  }
  // The delayed reply uses node_, and destroying a std::thread that is still joinable ends the
  // process, so wait for it here.
  ~Responder() {
    if (late_.joinable()) late_.join();
  }

  // Tests set these plain fields before the call that makes the host write. The two counters are
  // atomic because the handler thread raises them while the test thread reads them.
  std::uint8_t chip = kChip;
  bool silent = false;
  int replyDelayMs = 0;
  // The block count is at least 1 when compared, so -1 never matches.
  int vanishAtProgramBlock = -1;  // 1-based; the device goes away instead of answering it
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x20000, 0xFF);
  std::atomic<int> programBlocks{0};
  std::atomic<int> verifyMismatches{0};

 private:
  static Bytes Reply(std::initializer_list<std::uint8_t> head) {
    Bytes reply(64, 0);
    std::copy(head.begin(), head.end(), reply.begin());
    return reply;
  }

  void OnReport(EmulatedNode& node, std::span<const std::uint8_t> report) {
    // Report id, command and argument length take three bytes; anything shorter gets no answer,
    // just as in silent mode.
    if (silent || report.size() < 3) return;
    const std::uint8_t command = report[1];
    const std::size_t argLength = report[2];
    Bytes reply;
    switch (command) {
      case 0x5A: reply = Reply({0xA5, 0x00, 0x07}); break;
      // Multi-byte values go out low byte first: 78 56 34 12 is read back as 0x12345678 and CD AB
      // as 0xABCD.
      case 0x84: reply = Reply({0x04, 0x00, 0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, chip, 0x01}); break;
      case 0x80:
      case 0x82: {
        // The short circuit means only 0x80 raises the count, and the block that triggers the
        // unplug is counted too. With 5, four blocks are answered and the counter ends at 5.
        if (command == 0x80 && ++programBlocks == vanishAtProgramBlock) {
          node.Vanish();
          return;
        }
        // The address travels low byte first in units of 16 bytes: 0x1000 arrives as 00 01, giving
        // 0x0100 * 16.
        const std::size_t address = (report[3] | (report[4] << 8)) * 16u;
        const std::size_t n = argLength - 2;
        bool same = true;
        for (std::size_t i = 0; i < n && address + i < flash.size(); ++i) {
          // 0x80 stores before comparing, while 0x82 only compares, so a mismatch can come only
          // from 0x82.
          if (command == 0x80) flash[address + i] = report[5 + i];
          same = same && flash[address + i] == report[5 + i];
        }
        if (!same) ++verifyMismatches;
        reply = Reply({0x0F, 0x00, static_cast<std::uint8_t>(same ? 0 : 2)});
        break;
      }
      // Other commands are acknowledged without touching flash.
      default: reply = Reply({0x0F, 0x00, 0x00}); break;
    }
    if (replyDelayMs == 0) {
      node.Deliver(reply);
      return;
    }
    // Assigning to a joinable std::thread would end the process, so an earlier delayed reply has
    // to finish first.
    if (late_.joinable()) late_.join();
    // The reply and the delay are copied because OnReport returns before the thread uses them.
    late_ = std::thread([&node, reply, delay = replyDelayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      node.Deliver(reply);
    });
  }

  EmulatedNode& node_;
  std::thread late_;
};

class NativeApi : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("IAP_VHID_DIR");
    // The exported calls take no handle, so the open link is state shared between tests; each one
    // starts with it closed.
    McuProgramIAP_CloseDevice();
  }
  // The link must not outlive the emulated node it points at.
  void TearDown() override { McuProgramIAP_CloseDevice(); }

  // Interfaces 0 (keyboard) and 4 (IAP) of one receiver.
  std::vector<EmulatedNode*> AddReceiver(std::uint16_t pid = kPid,
                                         std::optional<std::string> product = "KEZ Receiver") {
    // Nodes come back in this order, so nodes[0] is the keyboard and nodes[1] the IAP interface.
    return bus.AddUsbDevice(
        {kVid, pid, std::move(product), {{0, KeyboardDescriptor()}, {4, IapDescriptor()}}});
  }

  // As a fixture member the bus outlives both the responder in the test body and TearDown, which
  // still need its nodes.
  EmulatedHidBus bus;
};

TEST_F(NativeApi, SearchesFindInterfaceFourOnly) {
  auto nodes = AddReceiver();
  Responder device(*nodes[1]);
  EXPECT_EQ(McuProgramIAP_SearchDevEx(kVid, kPid), 1);
  EXPECT_EQ(McuProgramIAP_SearchDevEx(kVid, kPid + 1), 0);
  EXPECT_EQ(McuProgramIAP_SearchDevEnp(0), 0);  // mi_01: none
  EXPECT_EQ(McuProgramIAP_SearchDevEnp(3), 1);  // mi_04
  EXPECT_EQ(McuProgramIAP_SearchDevDe(), 1);

  EXPECT_EQ(McuProgramIAP_SearchDevChipType(kChip, kVid, kPid), 1);
  EXPECT_TRUE(nodes[0]->Written().empty());
  // Two is the total since the device was added, so the plain searches above wrote nothing.
  ASSERT_EQ(nodes[1]->Written().size(), 2u);  // identification, device information
  EXPECT_EQ(nodes[1]->Written()[0][1], 0x5A);
  EXPECT_EQ(nodes[1]->Written()[1][1], 0x84);
  EXPECT_EQ(nodes[1]->Written()[1].size(), 65u);

  EXPECT_EQ(McuProgramIAP_SearchDevChipType(kChip + 1, kVid, kPid), 0);
}

TEST_F(NativeApi, FullDownloadReachesTheFlash) {
  auto nodes = AddReceiver();
  Responder device(*nodes[1]);
  Bytes image(1000);
  // The pattern repeats only every 256 bytes, so a block stored 48 bytes off would not match.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);

  ASSERT_EQ(McuProgramIAP_SearchDevChipType(kChip, kVid, kPid), 1);
  DeviceInfo info{};
  ASSERT_EQ(McuProgramIAP_GetDevInfo(1, &info), 1);
  EXPECT_EQ(info.InfoLong, 0x12345678u);
  EXPECT_EQ(info.InfoShort, 0xABCD);
  EXPECT_EQ(info.ChipCode[0], kChip);
  EXPECT_EQ(McuProgramIAP_Erase(0x1000, 1), 1);
  EXPECT_EQ(
      McuProgramIAP_Program(image.data(), static_cast<std::uint32_t>(image.size()), 1, 0x1000), 1);
  EXPECT_EQ(McuProgramIAP_Verify(image.data(), static_cast<std::uint32_t>(image.size()), 1, 0x1000),
            1);
  EXPECT_EQ(McuProgramIAP_End(), 1);
  EXPECT_EQ(McuProgramIAP_GetProgress(), 100);

  // 20 full blocks carry 960 bytes and the last one 40. Verify does not add to this count.
  EXPECT_EQ(device.programBlocks.load(), 21);  // 1000 bytes in blocks of 48
  EXPECT_EQ(device.verifyMismatches.load(), 0);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), device.flash.begin() + 0x1000));
  for (const Bytes& report : nodes[1]->Written()) {
    EXPECT_EQ(report.size(), 65u);
    EXPECT_EQ(report[0], 0);
  }
}

TEST_F(NativeApi, SilentDeviceTimesOutWithinTheReadAttempts) {
  auto nodes = AddReceiver();
  Responder device(*nodes[1]);
  device.silent = true;
  // This search succeeds without any answer from the device, so the time-out falls in GetDevInfo.
  ASSERT_EQ(McuProgramIAP_SearchDevDe(), 1);
  DeviceInfo info{};
  const auto start = Clock::now();
  EXPECT_EQ(McuProgramIAP_GetDevInfo(1, &info), 0);
  // Four read attempts of 500 ms.
  EXPECT_GE(MsSince(start), 1900);
  EXPECT_LT(MsSince(start), 4000);
}

TEST_F(NativeApi, LateReplyIsTakenInALaterReadAttempt) {
  auto nodes = AddReceiver();
  Responder device(*nodes[1]);
  // 1200 ms lands in the third 500 ms attempt, so two empty attempts must not end the call.
  device.replyDelayMs = 1200;
  ASSERT_EQ(McuProgramIAP_SearchDevDe(), 1);
  DeviceInfo info{};
  const auto start = Clock::now();
  EXPECT_EQ(McuProgramIAP_GetDevInfo(1, &info), 1);
  EXPECT_EQ(info.ChipCode[0], kChip);
  EXPECT_GE(MsSince(start), 1100);
}

TEST_F(NativeApi, UnplugMidProgrammingFailsPromptly) {
  auto nodes = AddReceiver();
  Responder device(*nodes[1]);
  device.vanishAtProgramBlock = 5;
  // 480 bytes make ten blocks of 48, which puts the loss at block 5 in the middle.
  Bytes image(480, 0x5A);
  ASSERT_EQ(McuProgramIAP_SearchDevChipType(kChip, kVid, kPid), 1);
  const auto start = Clock::now();
  EXPECT_EQ(
      McuProgramIAP_Program(image.data(), static_cast<std::uint32_t>(image.size()), 1, 0x1000), 0);
  // Far below the 2 s a silent device would cost.
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(device.programBlocks.load(), 5);
  EXPECT_EQ(McuProgramIAP_End(), 0);
  // Measured from the same start, so Program and End together must stay below this.
  EXPECT_LT(MsSince(start), 1500);
}

TEST_F(NativeApi, SearchDevDeGetReturnsTheProductString) {
  // The first receiver has no product string and is passed over.
  AddReceiver(0x5A02, std::nullopt);
  AddReceiver(kPid, "KEZ 接收器");
  char name[64];
  // Filling the buffer first exposes a missing terminator in the string comparison.
  std::memset(name, 'x', sizeof name);
  std::uint16_t vid = 0, pid = 0;
  ASSERT_EQ(McuProgramIAP_SearchDevDeGet(name, sizeof name, &vid, &pid), 1);
  EXPECT_STREQ(name, "KEZ 接收器");
  EXPECT_EQ(vid, kVid);
  EXPECT_EQ(pid, kPid);
}

TEST_F(NativeApi, SearchDevDeGetWithoutProductStringsFindsNothing) {
  AddReceiver(kPid, std::nullopt);
  // Non-default values show that a failed search leaves all three outputs as they were.
  char name[16] = "untouched";
  std::uint16_t vid = 1, pid = 2;
  EXPECT_EQ(McuProgramIAP_SearchDevDeGet(name, sizeof name, &vid, &pid), 0);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(vid, 1);
  EXPECT_EQ(pid, 2);
}

}  // namespace
