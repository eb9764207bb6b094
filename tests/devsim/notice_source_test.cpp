// Hot-plug notices of the vhid directory, driven by the simulator.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "host_link.h"
#include "notice_source.h"
#include "simulator.h"
#include "support/simulator_fixture.h"
#include "vhid/vhid_notice_source.h"

namespace {

using Kind = iap::DeviceNotice::Kind;
using Notices = std::vector<std::pair<Kind, std::string>>;

class NoticeTest : public kez::test::SimulatorBusTest {
 protected:
  void TearDown() override {
    source_.reset();
    SimulatorBusTest::TearDown();
  }
  devsim::Device& Add(const std::string& name, int iface = 4,
                      std::optional<std::string> path = std::nullopt) {
    devsim::DeviceConfig c;
    c.name = name;
    c.vendorId = 0x1A2B;
    c.productId = 0x00CD;
    c.interfaceNumber = iface;
    c.path = std::move(path);
    return sim_->AddDevice(c);
  }
  void Watch() {
    source_ = iap::CreateVhidNoticeSource(dir_.string());
    ASSERT_TRUE(source_);
  }
  // The directory scan that systems without inotify (and Windows programs)
  // use, with a short period.
  void WatchByScan() {
    source_ = iap::CreateVhidScanNoticeSource(dir_.string(), std::chrono::milliseconds(20));
    ASSERT_TRUE(source_);
  }
  // Collects notices until `count` arrived or a quiet spell of `quietMs`.
  Notices Collect(std::size_t count, int quietMs = 2000) {
    Notices got;
    while (got.size() < count) {
      pollfd p{source_->Fd(), POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) break;
      for (const auto& n : source_->ReadNotices()) got.emplace_back(n.kind, n.name);
    }
    return got;
  }

  std::unique_ptr<iap::DeviceNoticeSource> source_;
};

TEST_F(NoticeTest, ArrivalAndRemovalCarryTheInterfacePath) {
  Watch();
  devsim::Device& kbd = Add("kbd");
  devsim::Device& other = Add("iface2", 2);
  devsim::Device& named = Add("named", 4, "USB\\VID_1A2B&PID_00CD&MI_04\\7&abc");
  EXPECT_EQ(Collect(3), (Notices{{Kind::Arrival, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"},
                                 {Kind::Arrival, "vhid:iface2&vid_1a2b&pid_00cd&mi_02"},
                                 {Kind::Arrival, "USB\\VID_1A2B&PID_00CD&MI_04\\7&abc"}}));
  kbd.Unplug();
  named.VanishAfter(0);
  EXPECT_EQ(Collect(2), (Notices{{Kind::Removal, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"},
                                 {Kind::Removal, "USB\\VID_1A2B&PID_00CD&MI_04\\7&abc"}}));
  kbd.Plug();
  EXPECT_EQ(Collect(1), (Notices{{Kind::Arrival, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"}}));
  (void)other;
}

TEST_F(NoticeTest, DevicesPresentAtStartAreNamedWhenTheyLeave) {
  devsim::Device& kbd = Add("kbd");
  Watch();
  EXPECT_EQ(Collect(1, 200), Notices{});  // no arrival for what was already there
  // A device that leaves in the middle of a transfer.
  devsimtest::HostLink host(kbd.SocketPath());
  kbd.VanishAfter(1);
  host.Exchange(devsimtest::Frame(0x83, {}));
  EXPECT_EQ(Collect(1), (Notices{{Kind::Removal, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"}}));
}

TEST_F(NoticeTest, IgnoresWhatIsNoInterface) {
  Watch();
  std::ofstream(dir_ / "notes.txt") << "x";
  std::ofstream(dir_ / "broken.json") << "{ not json";
  std::ofstream(dir_ / "nosock.json") << R"({"vendor_id": 1, "product_id": 2})";
  std::ofstream(dir_ / "kbd.json.tmp.1") << R"({"vendor_id": 1, "product_id": 2})";
  std::filesystem::remove(dir_ / "notes.txt");
  std::filesystem::remove(dir_ / "broken.json");
  std::filesystem::remove(dir_ / "nosock.json");
  EXPECT_EQ(Collect(1, 300), Notices{});
}

// A writer that does not rename: the attributes are read once the file is
// closed, not while it is still empty.
TEST_F(NoticeTest, AttributesWrittenInPlaceCountOnceComplete) {
  const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir_ / "manual.sock").c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  Watch();
  std::ofstream out(dir_ / "manual.json");
  out.flush();
  EXPECT_EQ(Collect(1, 200), Notices{});  // still empty
  out << R"({"vendor_id": 1, "product_id": 2})";
  out.close();
  EXPECT_EQ(Collect(1), (Notices{{Kind::Arrival, "vhid:manual&vid_0001&pid_0002&mi_00"}}));
  std::filesystem::remove(dir_ / "manual.json");
  EXPECT_EQ(Collect(1), (Notices{{Kind::Removal, "vhid:manual&vid_0001&pid_0002&mi_00"}}));
  ::close(sock);
}

TEST_F(NoticeTest, FactoryFollowsTheVirtualBusVariable) {
  ::setenv("IAP_VHID_DIR", dir_.c_str(), 1);
  source_ = iap::CreateDeviceNoticeSource();
  ::unsetenv("IAP_VHID_DIR");
  ASSERT_TRUE(source_);
  Add("kbd");
  EXPECT_EQ(Collect(1), (Notices{{Kind::Arrival, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"}}));
}

// The notices read attributes as the device library does: a FIFO, an
// oversized file or an identifier out of range is no interface, and reading
// never blocks the window's thread.
TEST_F(NoticeTest, AttributesAreJudgedAsTheLibraryJudgesThem) {
  Watch();
  auto listening = [&](const std::string& name) {
    const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ / (name + ".sock")).c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(sock, 1), 0);
    return sock;
  };
  const int fifoSock = listening("fifo");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  const int bigSock = listening("big");
  std::ofstream(dir_ / "big.json")
      << R"({"vendor_id": 1, "product_id": 2, "pad": ")" << std::string(70 * 1024, 'x') << "\"}";
  const int rangeSock = listening("range");
  std::ofstream(dir_ / "range.json") << R"({"vendor_id": 1, "product_id": 2, "interface": 300})";
  EXPECT_EQ(Collect(1, 300), Notices{});
  // Still watching: a real device arrives as usual.
  Add("kbd");
  EXPECT_EQ(Collect(1), (Notices{{Kind::Arrival, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"}}));
  ::close(fifoSock);
  ::close(bigSock);
  ::close(rangeSock);
}

TEST_F(NoticeTest, AVirtualBusThatIsNoDirectoryGivesNoNotices) {
  const std::string file = (dir_ / "a-file").string();
  std::ofstream(file) << "x";
  for (const std::string& value : {(dir_ / "missing").string(), file}) {
    SCOPED_TRACE(value);
    ::setenv("IAP_VHID_DIR", value.c_str(), 1);
    // Never the native monitor instead.
    EXPECT_EQ(iap::CreateDeviceNoticeSource(), nullptr);
  }
  ::unsetenv("IAP_VHID_DIR");
}

// The scan tells the same notices as the directory watch, and a device
// present at the start is known without an arrival.
TEST_F(NoticeTest, TheScanTellsArrivalsAndRemovalsByPath) {
  devsim::Device& early = Add("early");
  WatchByScan();
  EXPECT_EQ(Collect(1, 200), Notices{});
  devsim::Device& kbd = Add("kbd");
  EXPECT_EQ(Collect(1), (Notices{{Kind::Arrival, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"}}));
  kbd.Unplug();
  early.Unplug();
  Notices gone = Collect(2);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (Notices{{Kind::Removal, "vhid:early&vid_1a2b&pid_00cd&mi_04"},
                           {Kind::Removal, "vhid:kbd&vid_1a2b&pid_00cd&mi_04"}}));
}

// A device replugged between two scans keeps its path but not its TCP port:
// still a removal and an arrival, as a directory watch would have seen.
TEST_F(NoticeTest, TheScanSeesAReplugBetweenTwoLooks) {
  auto write = [&](int tcpPort) {
    std::ofstream(dir_ / "kbd.json.tmp")
        << R"({"vendor_id": 1, "product_id": 2, "tcp_port": )" << tcpPort << "}";
    std::filesystem::rename(dir_ / "kbd.json.tmp", dir_ / "kbd.json");
  };
  write(40001);
  WatchByScan();
  write(40002);
  EXPECT_EQ(Collect(2), (Notices{{Kind::Removal, "vhid:kbd&vid_0001&pid_0002&mi_00"},
                                 {Kind::Arrival, "vhid:kbd&vid_0001&pid_0002&mi_00"}}));
}

}  // namespace
