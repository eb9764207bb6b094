// Two threads of one program calling the library at once: one link per
// process, so every call that uses it runs after the call before it ends.
#include <atomic>
#include <chrono>
#include <thread>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "sim_fixture.h"

namespace iaptest {
namespace {

using Clock = std::chrono::steady_clock;

class TwoThreads : public SimFixture {
 protected:
  void TearDown() override {
    McuProgramIAP_CloseDevice();
    SimFixture::TearDown();
  }
};

int CountCommand(const devsim::Device& device, std::uint8_t command) {
  int n = 0;
  for (const auto& frame : device.FrameLog())
    n += frame.bytes.size() > 1 && frame.bytes[1] == command;
  return n;
}

// Thread A programs device X; while its blocks are on the way, thread B
// searches for device Y. Without serialisation B's search closes A's link and
// opens Y in its place, so the rest of A's blocks land on Y.
TEST_F(TwoThreads, ASearchWaitsForTheProgrammingCallToEnd) {
  devsim::Device& x = Add("x-kbd", 0x1234, 0x5678);
  devsim::Device& y = Add("y-kbd", 0x1234, 0x6789);
  // Slow enough that B's search starts well inside A's call.
  x.ReplyLate(3, devsim::kCmdProgram);
  Bytes image(4096);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  constexpr std::size_t kBlocks = (4096 + 47) / 48;

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    x.ClearLog();
    y.ClearLog();
    ASSERT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);

    std::atomic<int> programmed{-1};
    Clock::time_point programEnded;
    std::thread a([&] {
      programmed =
          McuProgramIAP_Program(image.data(), static_cast<std::uint32_t>(image.size()), 1, 0x1000);
      programEnded = Clock::now();
    });
    // Identification and device information of the search, then some blocks.
    ASSERT_TRUE(x.WaitForFrames(2 + 10, Ms(10000)));
    const int found = McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x6789);
    const Clock::time_point searchEnded = Clock::now();
    a.join();

    EXPECT_EQ(programmed.load(), 1);
    EXPECT_EQ(found, 1);
    EXPECT_GE(searchEnded, programEnded);
    EXPECT_EQ(CountCommand(x, devsim::kCmdProgram), static_cast<int>(kBlocks));
    EXPECT_EQ(CountCommand(y, devsim::kCmdProgram), 0);
  }
}

// A setting made while another thread's call runs waits for that call to end:
// the programming finishes on its device, and the next search obeys the scope.
TEST_F(TwoThreads, APortScopeWaitsForTheCallInProgress) {
  devsim::Device& x = Add("x-kbd", 0x1234, 0x5678);
  devsim::Device& y = Add("y-kbd", 0x1234, 0x5678);
  x.ReplyLate(3, devsim::kCmdProgram);
  ASSERT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
  x.ClearLog();
  Bytes image(48 * 40, 0x5A);
  std::atomic<int> programmed{-1};
  std::thread a([&] {
    const auto length = static_cast<std::uint32_t>(image.size());
    programmed = McuProgramIAP_Program(image.data(), length, 1, 0x1000);
  });
  ASSERT_TRUE(x.WaitForFrames(5, Ms(10000)));
  // Without a port attribute a device's port is its name.
  EXPECT_EQ(IapExt_SetPortScope("y-kbd"), 1);
  // Back only once the call in progress has had every block answered.
  EXPECT_EQ(CountCommand(x, devsim::kCmdProgram), 40);
  a.join();
  EXPECT_EQ(programmed.load(), 1);
  x.ClearLog();
  y.ClearLog();
  ASSERT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
  EXPECT_TRUE(x.FrameLog().empty());
  EXPECT_FALSE(y.FrameLog().empty());
  EXPECT_EQ(IapExt_SetPortScope(nullptr), 1);
}

// The progress counter stays readable while another thread programs.
TEST_F(TwoThreads, ProgressIsReadWithoutWaitingForTheCall) {
  devsim::Device& x = Add("x-kbd");
  x.ReplyLate(5, devsim::kCmdProgram);
  ASSERT_EQ(McuProgramIAP_SearchDevDe(), 1);
  Bytes image(48 * 40, 0x5A);
  std::atomic<bool> done{false};
  std::thread a([&] {
    EXPECT_EQ(
        McuProgramIAP_Program(image.data(), static_cast<std::uint32_t>(image.size()), 1, 0x1000),
        1);
    done = true;
  });
  ASSERT_TRUE(x.WaitForFrames(5, Ms(10000)));
  const int seen = McuProgramIAP_GetProgress();
  EXPECT_FALSE(done.load());
  EXPECT_GE(seen, 10);
  EXPECT_LT(seen, 55);
  a.join();
}

}  // namespace
}  // namespace iaptest
