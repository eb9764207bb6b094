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
    IapExt_ReleaseDevice();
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
        std::vector<std::string>{KEZ_CLAIM_HOLDER, "0x25", "0x1234", pidText,
                                 (dir_ / "release").string()},
        std::vector<std::string>{"IAP_VHID_DIR=" + dir_.string()}, dir_ / "holder.out",
        dir_ / "holder.err");
    if (!holder_->WaitForOutput("\n", Ms(20000))) return 0;
    std::istringstream line(holder_->Out());
    std::string word;
    int found = 0, outcome = 0;
    long holderPid = 0;
    line >> word >> found >> word >> outcome >> word >> holderPid;
    return found == 1 && outcome == IAPEXT_SEARCH_FOUND ? holderPid : 0;
  }
  // The other program holds the device at `port` and closes its link at once.
  // Returns its pid once it holds (0 when its hold or search failed).
  long StartPortHolder(const std::string& port) {
    holder_ = std::make_unique<kez::test::Process>(
        std::vector<std::string>{KEZ_CLAIM_HOLDER, "0x25", "0x1234", "0x5678",
                                 (dir_ / "release").string(), port},
        std::vector<std::string>{"IAP_VHID_DIR=" + dir_.string()}, dir_ / "holder.out",
        dir_ / "holder.err");
    if (!holder_->WaitForOutput("\n", Ms(20000))) return 0;
    std::istringstream line(holder_->Out());
    std::string word;
    int hold = -1, found = 0, outcome = 0;
    long holderPid = 0;
    line >> word >> hold >> word >> holderPid >> word >> found >> word >> outcome >> word >>
        holderPid;
    return hold == IAPEXT_HOLD_TAKEN && found == 1 ? holderPid : 0;
  }
  static devsim::DeviceConfig AtPort(const std::string& name, const std::string& port,
                                     std::uint16_t pid) {
    devsim::DeviceConfig config = Config(name, 0x1234, pid);
    config.port = port;
    return config;
  }
  static IapExtInterface EntryAt(const std::string& port) {
    IapExtInterface entries[8]{};
    std::uint32_t count = 0;
    IapExt_EnumerateInterfaces(entries, sizeof entries[0], 8, &count);
    for (std::uint32_t i = 0; i < count && i < 8; ++i) {
      if (port == entries[i].port) return entries[i];
    }
    return IapExtInterface{};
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

namespace iaptest {
namespace {

// Another program's hold covers its device between its links and while it
// re-enumerates with other identifiers at the same port.
TEST_F(Claim, AHoldOutlastsTheLinkAndTheOtherIdentifiers) {
  devsim::Device& app = Add(AtPort("app", "1-2", 0x5678));
  const long holderPid = StartPortHolder("1-2");
  ASSERT_GT(holderPid, 0) << holder_->Out() << holder_->Err();
  // Its link is closed, yet nothing of ours reaches the device.
  const std::size_t framesOfHolder = app.FrameLog().size();
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 0);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_IN_USE);
  EXPECT_EQ(IapExt_LastSearchHolderPid(), holderPid);
  IapExtInterface entry = EntryAt("1-2");
  EXPECT_EQ(entry.access, IAPEXT_ACCESS_HELD);
  EXPECT_EQ(entry.holderPid, holderPid);
  long pid = 0;
  EXPECT_EQ(IapExt_HoldDevice("1-2", &pid), IAPEXT_HOLD_HELD);
  EXPECT_EQ(pid, holderPid);

  // The device comes back in its boot code under the other pair, same port.
  app.Unplug();
  devsim::Device& boot = Add(AtPort("boot", "1-2", 0x9999));
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x9999), 0);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_IN_USE);
  EXPECT_EQ(app.FrameLog().size(), framesOfHolder);
  EXPECT_TRUE(boot.FrameLog().empty());

  // Giving the hold back gives the device back.
  ASSERT_TRUE(Release());
  EXPECT_EQ(EntryAt("1-2").access, IAPEXT_ACCESS_OPEN);
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x9999), 1);
}

// Our own hold: kept across our link closes and the identifiers changing,
// and a device at another port is never taken for it.
TEST_F(Claim, OurHoldTakesOnlyItsPort) {
  devsim::Device& other = Add(AtPort("other", "1-1", 0x5678));
  devsim::Device& app = Add(AtPort("app", "1-2", 0x5678));
  long pid = -1;
  ASSERT_EQ(IapExt_HoldDevice("1-2", &pid), IAPEXT_HOLD_TAKEN);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
  EXPECT_FALSE(app.FrameLog().empty());
  McuProgramIAP_CloseDevice();
  app.Unplug();
  // Only the device elsewhere is there: not taken, not even opened.
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 0);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_NONE);
  EXPECT_TRUE(other.FrameLog().empty());
  Add(AtPort("boot", "1-2", 0x9999));
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x9999), 1);
  McuProgramIAP_CloseDevice();

  // Another program sees the port held by us, and the device elsewhere free.
  EXPECT_EQ(StartHolder(0x9999), 0);
  EXPECT_NE(holder_->Out().find("outcome 2 "), std::string::npos) << holder_->Out();
  IapExt_ReleaseDevice();
  EXPECT_GT(StartHolder(0x5678), 0) << "the device elsewhere is free: " << holder_->Out();
}

// Without a port the hold takes the first device linked.
TEST_F(Claim, APendingHoldTakesTheFirstDeviceLinked) {
  Add(AtPort("app", "3-1", 0x5678));
  long pid = -1;
  ASSERT_EQ(IapExt_HoldDevice(nullptr, &pid), IAPEXT_HOLD_PENDING);
  EXPECT_EQ(IapExt_HoldDevice("", nullptr), IAPEXT_HOLD_PENDING);
  ASSERT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
  McuProgramIAP_CloseDevice();
  EXPECT_EQ(StartHolder(), 0);
  EXPECT_NE(holder_->Out().find("outcome 2 "), std::string::npos) << holder_->Out();
  IapExt_ReleaseDevice();
}

}  // namespace
}  // namespace iaptest
