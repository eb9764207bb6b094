// One device, one link across processes: a link claims its device, and a
// search of another program passes over a claimed device without sending it
// anything, telling why it found nothing and who holds it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "sim_fixture.h"
#include "support/process.h"

namespace iaptest {
namespace {

class Claim : public SimFixture {
 protected:
  void TearDown() override {
    McuProgramIAP_CloseDevice();
    holder_.reset();
    SimFixture::TearDown();
  }

  // Starts the other program on this bus; returns its pid once it has
  // searched (0 when it did not find the device).
  long StartHolder(std::uint16_t pid = 0x5678) {
    char pidText[16];
    std::snprintf(pidText, sizeof pidText, "0x%04x", pid);
    holder_ = std::make_unique<kez::test::Process>(
        std::vector<std::string>{KEZ_CLAIM_HOLDER, "0x25", "0x1234", pidText, (dir_ / "release").string()},
        std::vector<std::string>{"IAP_VHID_DIR=" + dir_.string()}, dir_ / "holder.out", dir_ / "holder.err");
    if (!holder_->WaitForOutput("\n", Ms(20000))) return 0;
    std::istringstream line(holder_->Out());
    std::string word;
    int found = 0, outcome = 0;
    long holderPid = 0;
    line >> word >> found >> word >> outcome >> word >> holderPid;
    return found == 1 && outcome == IAPEXT_SEARCH_FOUND ? holderPid : 0;
  }
  bool Release() {
    std::ofstream(dir_ / "release") << "";
    return holder_->WaitForOutput("closed", Ms(10000));
  }

  std::unique_ptr<kez::test::Process> holder_;
};

TEST_F(Claim, AHeldDeviceIsPassedOverWithoutAFrame) {
  devsim::Device& device = Add("kbd");
  const long holderPid = StartHolder();
  ASSERT_GT(holderPid, 0) << holder_->Err();
  const std::size_t framesOfHolder = device.FrameLog().size();

  // Every kind of search passes it over; none sends it anything.
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 0);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_IN_USE);
  EXPECT_EQ(IapExt_LastSearchHolderPid(), holderPid);
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 0);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_IN_USE);
  EXPECT_EQ(McuProgramIAP_End(), 0);
  EXPECT_EQ(device.FrameLog().size(), framesOfHolder);
  // A device that nobody matching holds is simply absent.
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x9999), 0);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_NONE);
  EXPECT_EQ(IapExt_LastSearchHolderPid(), 0);

  // Closing the other program's link (the program still runs) gives it back.
  ASSERT_TRUE(Release());
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_FOUND);
  EXPECT_EQ(IapExt_LastSearchHolderPid(), 0);
  EXPECT_GT(device.FrameLog().size(), framesOfHolder);
  // Searching again with our own link open does not find it held by us.
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
}

// Another program's open interface is named by its process id, whether or
// not it claimed it; this process (here also the device's side) never is.
TEST_F(Claim, OtherOpenersNameAConnectedProgramAndNotThisOne) {
  devsim::Device& device = Add("kbd");
  const std::string path = devsim::InterfacePath(device.Config());
  std::int64_t pids[2] = {};
  std::uint32_t count = 99;
  EXPECT_EQ(IapExt_OtherOpeners(path.c_str(), pids, 2, &count), IAPEXT_OPENERS_OK);
  EXPECT_EQ(count, 0u);

  const long holderPid = StartHolder();
  ASSERT_GT(holderPid, 0) << holder_->Err();
  EXPECT_EQ(IapExt_OtherOpeners(path.c_str(), pids, 2, &count), IAPEXT_OPENERS_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(pids[0], holderPid);
  EXPECT_EQ(IapExt_OtherOpeners(path.c_str(), nullptr, 0, &count), IAPEXT_OPENERS_MORE);
  EXPECT_EQ(count, 1u);

  // Its link closed (the program still runs) and ours open: nobody else.
  ASSERT_TRUE(Release());
  ASSERT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
  EXPECT_EQ(IapExt_OtherOpeners(path.c_str(), pids, 2, &count), IAPEXT_OPENERS_OK);
  EXPECT_EQ(count, 0u);

  EXPECT_EQ(IapExt_OtherOpeners("vhid:nothing&mi_04", pids, 2, &count), IAPEXT_OPENERS_NOT_FOUND);
  EXPECT_EQ(IapExt_OtherOpeners(nullptr, pids, 2, &count), IAPEXT_OPENERS_BAD_ARGUMENT);
  EXPECT_EQ(IapExt_OtherOpeners(path.c_str(), nullptr, 2, &count), IAPEXT_OPENERS_BAD_ARGUMENT);
}

TEST_F(Claim, TheSearchMovesOnToADeviceThatIsFree) {
  devsim::Device& held = Add("a-kbd");
  devsim::Device& free = Add("b-kbd");
  ASSERT_GT(StartHolder(), 0) << holder_->Err();
  const std::size_t framesOfHolder = held.FrameLog().size();
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_FOUND);
  EXPECT_EQ(held.FrameLog().size(), framesOfHolder);
  EXPECT_FALSE(free.FrameLog().empty());
}

TEST_F(Claim, PlainReadersAreUnaffectedAndTheClaimEndsWithTheLink) {
  Add("kbd");
  ASSERT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
  // A plain reader of the attribute file, as a monitoring program would be.
  std::ifstream reader(dir_ / "kbd.json");
  std::string text((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("vendor_id"), std::string::npos);
  // And the claim ends with the link.
  McuProgramIAP_CloseDevice();
  ASSERT_GT(StartHolder(), 0) << holder_->Err();
}

}  // namespace
}  // namespace iaptest
