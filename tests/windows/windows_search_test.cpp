// The library's searches and transport over the Windows backend, itself over
// the scripted Win32 table: what a program loading the DLL sees of the walk
// in the system's order, the claim the link holds, the product string, and
// the transfer budgets.
#include <gtest/gtest.h>

#include <cstring>

#include "core/library.h"
#include "core/search.h"
#include "core/transport.h"
#include "fake_win32.h"
#include "windows/windows_backend.h"

namespace iap::win {
namespace {

using testing::FakeHid;
using testing::FakeHub;
using testing::FakeTransfer;
using testing::FakeWin32;
using testing::LanguageList;
using testing::StringDescriptor;

constexpr char kMouse[] =
    R"(\\?\hid#vid_046d&pid_c077#6&2f00&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr char kBoard1[] =
    R"(\\?\hid#vid_05ac&pid_024f&mi_04#7&11&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr char kBoard2[] =
    R"(\\?\hid#vid_05ac&pid_024f&mi_04#7&22&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

FakeHid Hid(const char* path, DEVINST node, USHORT vid, USHORT pid) {
  FakeHid hid;
  hid.path = path;
  hid.node = node;
  hid.vid = vid;
  hid.pid = pid;
  return hid;
}

class WindowsSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.hids = {Hid(kMouse, 5, 0x046D, 0xC077), Hid(kBoard1, 10, 0x05AC, 0x024F),
                 Hid(kBoard2, 20, 0x05AC, 0x024F)};
    api_.hids[0].openError = ERROR_ACCESS_DENIED;
    Library::Instance().SetBackendForTesting(CreateBackend(api_));
    Library::Instance().SetPauseForTesting([](int) {});
  }
  void TearDown() override {
    CloseDevice(Library::Instance());
    Library::Instance().SetBackendForTesting(nullptr);
    Library::Instance().SetPauseForTesting({});
    EXPECT_EQ(api_.OpenHandles(), 0u);
    EXPECT_EQ(api_.Outstanding(), 0u);
    EXPECT_TRUE(api_.violations.empty()) << ::testing::PrintToString(api_.violations);
  }

  FakeWin32 api_;
};

TEST_F(WindowsSearchTest, TheFirstListedMatchBecomesTheLinkAndHoldsItsClaim) {
  Library& lib = Library::Instance();
  ASSERT_EQ(SearchDevDe(lib), 1);
  EXPECT_EQ(lib.Link().InputReportLength, 65u);
  EXPECT_EQ(api_.opens.back().name, kBoard1);
  long holder = 0;
  ASSERT_EQ(lib.Link().LinkHandle->ClaimExclusive(holder), HidDevice::Claim::Taken);
  // Another program (here: another backend) finds the linked interface held.
  auto other = CreateBackend(api_)->Open(kBoard1, OpenMode::Async);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ClaimExclusive(holder), HidDevice::Claim::Held);
  CloseDevice(lib);
  EXPECT_EQ(other->ClaimExclusive(holder), HidDevice::Claim::Taken);
}

TEST_F(WindowsSearchTest, ASilentLinkTimesOutWithNothingOutstanding) {
  Library& lib = Library::Instance();
  ASSERT_EQ(SearchDevChipType(lib, 0x20, 0x05AC, 0x024F), 0);  // nobody answers the identification
  ASSERT_EQ(SearchDevEx(lib, 0x05AC, 0x024F), 1);
  lib.Link().mode = OpenMode::Async;  // the budgets of a link opened for the upgrade
  api_.waits.clear();
  api_.calls.clear();
  std::uint8_t report[65] = {};
  api_.hids[1].transfers = {};
  FakeTransfer taken;
  taken.kind = FakeTransfer::Kind::DoneInTime;
  api_.hids[1].transfers.push_back(taken);
  EXPECT_EQ(WriteReport(lib.Link(), report, sizeof(report)), TransferOk);
  std::size_t received = 0;
  EXPECT_EQ(ReadReport(lib.Link(), report, sizeof(report), received), TransferTimeout);
  EXPECT_EQ(api_.waits, (std::vector<DWORD>{500, 500, 500, 500, 500}));
  EXPECT_EQ(api_.CountCalls("CancelIo"), 4u);
}

TEST_F(WindowsSearchTest, ProductStringThroughTheHub) {
  api_.parents = {{20, 21}, {21, 22}, {22, 23}};
  api_.locationInformation[22] = "Port_#0002.Hub_#0001";
  FakeHub hub;
  hub.path = R"(\\?\usb#root_hub30#4&1&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8})";
  hub.node = 23;
  hub.ports[2] = {0, 1, 0};
  hub.strings[{2, 0, 0}] = LanguageList({0x0409});
  hub.strings[{2, 1, 0x0409}] = StringDescriptor(u"IAP Keyboard");
  api_.hubs = {hub};
  char name[64];
  std::memset(name, 'x', sizeof(name));
  std::uint16_t vid = 0, pid = 0;
  // The first keyboard's product string cannot be read: the second is taken.
  ASSERT_EQ(SearchDevDeGet(Library::Instance(), name, sizeof(name), &vid, &pid), 1);
  EXPECT_STREQ(name, "IAP Keyboard");
  EXPECT_EQ(vid, 0x05AC);
  EXPECT_EQ(pid, 0x024F);
  EXPECT_EQ(api_.opens.back().name, hub.path);
}

}  // namespace
}  // namespace iap::win
