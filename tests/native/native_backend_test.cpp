// The hidraw backend and the udev notice source against devices emulated
// under umockdev (run through umockdev-wrapper).
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "emulated_hid.h"
#include "linux_hid_path.h"
#include "platform/linux/linux_backend.h"

namespace {

using kez::test::Bytes;
using kez::test::EmulatedHidBus;
using kez::test::EmulatedNode;
using kez::test::IapDescriptor;
using kez::test::KeyboardDescriptor;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Two top-level collections with numbered reports: a 8-byte input report in
// the first, a 32-byte output report in the second.
Bytes TwoCollectionDescriptor() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xC0,
          0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x95, 0x20, 0x91, 0x02, 0xC0};
}

// One vendor collection, numbered: id 3 with 64 bytes each way.
Bytes NumberedIapDescriptor() {
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x75, 0x08,
          0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0};
}

class NativeBackend : public testing::Test {
 protected:
  EmulatedHidBus bus;
};

TEST_F(NativeBackend, ListsEveryNodeInOrderWithMarkersLengthsAndProduct) {
  bus.AddUsbDevice(
      {0x4B45, 0x5A01, "KEZ Receiver", {{0, KeyboardDescriptor()}, {4, IapDescriptor()}}});
  bus.AddBluetoothDevice(0x046D, 0xB010, KeyboardDescriptor());
  bus.AddUsbDevice({0x1234, 0xABCD, std::nullopt, {{2, TwoCollectionDescriptor()}}});

  struct Expected {
    const char* path;
    std::uint16_t vid, pid;
    std::uint32_t input, output;
    std::optional<std::string> product;
  };
  const std::array<Expected, 5> expected{{
      {"/dev/hidraw0&vid_4b45&pid_5a01&mi_00", 0x4B45, 0x5A01, 9, 2, "KEZ Receiver"},
      {"/dev/hidraw1&vid_4b45&pid_5a01&mi_04", 0x4B45, 0x5A01, 65, 65, "KEZ Receiver"},
      {"/dev/hidraw2&vid_046d&pid_b010", 0x046D, 0xB010, 9, 2, std::nullopt},
      {"/dev/hidraw3&vid_1234&pid_abcd&mi_02&col01", 0x1234, 0xABCD, 9, 0, std::nullopt},
      {"/dev/hidraw3&vid_1234&pid_abcd&mi_02&col02", 0x1234, 0xABCD, 0, 33, std::nullopt},
  }};

  auto backend = iap::CreateLinuxBackend();
  ASSERT_NE(backend, nullptr);
  auto set = backend->Enumerate();
  ASSERT_NE(set, nullptr);
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    ASSERT_EQ(set->Interface(i), iap::HidInterfaceSet::Step::Ok);
    EXPECT_EQ(set->Path(i), expected[i].path);
    EXPECT_EQ(set->ProductString(i), expected[i].product);
    auto device = backend->Open(expected[i].path, iap::OpenMode::Async);
    ASSERT_NE(device, nullptr);
    std::uint16_t vid = 0, pid = 0;
    ASSERT_TRUE(device->GetAttributes(vid, pid));
    EXPECT_EQ(vid, expected[i].vid);
    EXPECT_EQ(pid, expected[i].pid);
    std::uint32_t input = 0, output = 0;
    ASSERT_TRUE(device->GetCaps(input, output));
    EXPECT_EQ(input, expected[i].input);
    EXPECT_EQ(output, expected[i].output);
  }
  EXPECT_EQ(set->Interface(expected.size()), iap::HidInterfaceSet::Step::NoMore);
  // The location is the USB device's sysfs name, shared by its interfaces
  // and collections; off USB there is none.
  const std::array<std::optional<std::string>, 5> ports{"1-1", "1-1", std::nullopt, "1-2", "1-2"};
  for (std::uint32_t i = 0; i < ports.size(); ++i) EXPECT_EQ(set->Port(i), ports[i]) << i;
}

TEST_F(NativeBackend, OpensOnlyTheNodeThePathStillNames) {
  bus.AddUsbDevice(
      {0x4B45, 0x5A01, std::nullopt, {{0, KeyboardDescriptor()}, {4, IapDescriptor()}}});
  auto backend = iap::CreateLinuxBackend();
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(backend->Open("/dev/hidraw1&vid_4b45&pid_5a01&mi_04", iap::OpenMode::Blocking),
            nullptr);
  EXPECT_NE(backend->Open("/dev/hidraw1", iap::OpenMode::Blocking), nullptr);
  // Node 1 is interface 4 of 4b45:5a01 now; a path naming it otherwise is stale.
  for (const char* stale :
       {"/dev/hidraw1&vid_4b45&pid_5a01&mi_00", "/dev/hidraw1&vid_4b46&pid_5a01&mi_04",
        "/dev/hidraw1&vid_4b45&pid_5a02", "/dev/hidraw7&vid_4b45&pid_5a01&mi_04",
        "/dev/hidraw1&vid_4b45&pid_5a01&mi_04&col02"}) {
    SCOPED_TRACE(stale);
    auto device = backend->Open(stale, iap::OpenMode::Async);
    std::uint32_t input = 0, output = 0;
    // A collection the node does not have cannot report capabilities.
    EXPECT_TRUE(device == nullptr || !device->GetCaps(input, output));
  }
  EXPECT_EQ(backend->Open("/dev/null", iap::OpenMode::Async), nullptr);
  EXPECT_EQ(backend->Open("/dev/hidraw1/../../dev/null", iap::OpenMode::Async), nullptr);
}

TEST_F(NativeBackend, ReportsMoveWholeWithTheReportIdInFront) {
  auto nodes = bus.AddUsbDevice(
      {0x4B45, 0x5A01, std::nullopt, {{4, IapDescriptor()}, {5, NumberedIapDescriptor()}}});
  auto backend = iap::CreateLinuxBackend();
  auto device = backend->Open("/dev/hidraw0&vid_4b45&pid_5a01&mi_04", iap::OpenMode::Async);
  ASSERT_NE(device, nullptr);

  std::array<std::uint8_t, 65> out{};
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(device->Write(out.data(), out.size(), 500), iap::IoStatus::Ok);
  ASSERT_EQ(nodes[0]->Written().size(), 1u);
  EXPECT_EQ(nodes[0]->Written()[0], Bytes(out.begin(), out.end()));

  // Without numbered reports the node hands over the 64 data bytes; two
  // queued reports come out one per read.
  nodes[0]->Deliver(Bytes(64, 0xA1));
  nodes[0]->Deliver(Bytes(64, 0xB2));
  for (std::uint8_t fill : {0xA1, 0xB2}) {
    std::array<std::uint8_t, 65> in{};
    in[0] = 0xEE;
    std::size_t got = 0;
    ASSERT_EQ(device->Read(in.data(), in.size(), 500, got), iap::IoStatus::Ok);
    EXPECT_EQ(got, 65u);  // the report id put in front counts
    EXPECT_EQ(in[0], 0);
    EXPECT_EQ(in[1], fill);
    EXPECT_EQ(in[64], fill);
  }

  // Numbered reports come with their id already in front.
  auto numbered = backend->Open("/dev/hidraw1&vid_4b45&pid_5a01&mi_05", iap::OpenMode::Async);
  ASSERT_NE(numbered, nullptr);
  Bytes report(65, 0x5C);
  report[0] = 0x03;
  nodes[1]->Deliver(report);
  std::array<std::uint8_t, 65> in{};
  std::size_t got = 0;
  ASSERT_EQ(numbered->Read(in.data(), in.size(), 500, got), iap::IoStatus::Ok);
  EXPECT_EQ(got, 65u);
  EXPECT_EQ(Bytes(in.begin(), in.end()), report);
}

TEST_F(NativeBackend, SilentNodeTimesOutVanishedNodeFailsAtOnce) {
  auto nodes = bus.AddUsbDevice({0x4B45, 0x5A01, std::nullopt, {{4, IapDescriptor()}}});
  auto backend = iap::CreateLinuxBackend();
  auto device = backend->Open("/dev/hidraw0&vid_4b45&pid_5a01&mi_04", iap::OpenMode::Async);
  ASSERT_NE(device, nullptr);
  std::array<std::uint8_t, 65> buffer{};
  std::size_t got = 0;

  auto start = Clock::now();
  EXPECT_EQ(device->Read(buffer.data(), buffer.size(), 300, got), iap::IoStatus::Timeout);
  EXPECT_GE(MsSince(start), 280);
  EXPECT_LT(MsSince(start), 2000);

  // Unplugged while a read waits: the wait ends with the hang-up, long
  // before its budget.
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    nodes[0]->Vanish();
  });
  start = Clock::now();
  EXPECT_EQ(device->Read(buffer.data(), buffer.size(), 5000, got), iap::IoStatus::Failed);
  EXPECT_LT(MsSince(start), 2000);
  unplug.join();

  start = Clock::now();
  EXPECT_EQ(device->Write(buffer.data(), buffer.size(), 5000), iap::IoStatus::Failed);
  EXPECT_EQ(device->Read(buffer.data(), buffer.size(), 5000, got), iap::IoStatus::Failed);
  EXPECT_LT(MsSince(start), 1000);
}

// The kernel ends a write that its USB HID driver could not deliver in time
// with ETIMEDOUT: a time-out, not a refusal. A write the node cannot take
// yet (EAGAIN) is tried again within the budget.
TEST_F(NativeBackend, WriteErrorsTellTimeOutFromRefusal) {
  auto nodes = bus.AddUsbDevice({0x4B45, 0x5A01, std::nullopt, {{4, IapDescriptor()}}});
  auto device =
      iap::CreateLinuxBackend()->Open("/dev/hidraw0&vid_4b45&pid_5a01&mi_04", iap::OpenMode::Async);
  ASSERT_NE(device, nullptr);
  std::array<std::uint8_t, 65> out{};
  struct Case {
    int error;
    int count;
    iap::IoStatus expected;
    std::size_t written;
  };
  const Case cases[] = {
      {ETIMEDOUT, 1, iap::IoStatus::Timeout, 0},
      {EAGAIN, 2, iap::IoStatus::Ok, 1},
      {EIO, 1, iap::IoStatus::Failed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::size_t before = nodes[0]->Written().size();
    nodes[0]->FailWrites(c.error, c.count);
    EXPECT_EQ(device->Write(out.data(), out.size(), 500), c.expected);
    EXPECT_EQ(nodes[0]->Written().size() - before, c.written);
    nodes[0]->FailWrites(0, 0);
  }
}

// A link's claim: a second open of the same node cannot claim it while the
// first holds it, and can once the first is closed.
TEST_F(NativeBackend, OneClaimPerNode) {
  bus.AddUsbDevice({0x4B45, 0x5A01, std::nullopt, {{4, IapDescriptor()}}});
  auto backend = iap::CreateLinuxBackend();
  const std::string path = "/dev/hidraw0&vid_4b45&pid_5a01&mi_04";
  auto first = backend->Open(path, iap::OpenMode::Async);
  auto second = backend->Open(path, iap::OpenMode::Async);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  long holder = -1;
  EXPECT_EQ(first->ClaimExclusive(holder), iap::HidDevice::Claim::Taken);
  EXPECT_EQ(second->ClaimExclusive(holder), iap::HidDevice::Claim::Held);
  EXPECT_EQ(holder, static_cast<long>(::getpid()));
  first.reset();
  EXPECT_EQ(second->ClaimExclusive(holder), iap::HidDevice::Claim::Taken);
}

// ---- hot-plug notices ----

std::vector<iap::DeviceNotice> CollectNotices(iap::DeviceNoticeSource& source, std::size_t count) {
  std::vector<iap::DeviceNotice> notices;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (notices.size() < count && Clock::now() < deadline) {
    pollfd pfd{source.Fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    for (auto& notice : source.ReadNotices()) notices.push_back(std::move(notice));
  }
  return notices;
}

TEST(NativeNotices, ArrivalAndRemovalCarryTheInterfaceName) {
  EmulatedHidBus bus;
  // Present before the monitor starts: its removal must still be named.
  auto early = bus.AddUsbDevice({0x4B45, 0x5A01, std::nullopt, {{4, IapDescriptor()}}});
  auto source = iap::CreateUdevNoticeSource();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->ReadNotices().empty());

  auto late = bus.AddUsbDevice(
      {0x4B45, 0x5A02, std::nullopt, {{0, KeyboardDescriptor()}, {4, IapDescriptor()}}});
  auto arrivals = CollectNotices(*source, 2);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[0].kind, iap::DeviceNotice::Kind::Arrival);
  EXPECT_EQ(arrivals[0].name, "/dev/hidraw1&vid_4b45&pid_5a02&mi_00");
  EXPECT_EQ(arrivals[1].kind, iap::DeviceNotice::Kind::Arrival);
  EXPECT_EQ(arrivals[1].name, "/dev/hidraw2&vid_4b45&pid_5a02&mi_04");

  bus.Unplug(late);
  bus.Unplug(early);
  auto removals = CollectNotices(*source, 3);
  ASSERT_EQ(removals.size(), 3u);
  for (const auto& notice : removals) EXPECT_EQ(notice.kind, iap::DeviceNotice::Kind::Removal);
  EXPECT_EQ(removals[0].name, "/dev/hidraw1&vid_4b45&pid_5a02&mi_00");
  EXPECT_EQ(removals[1].name, "/dev/hidraw2&vid_4b45&pid_5a02&mi_04");
  EXPECT_EQ(removals[2].name, "/dev/hidraw0&vid_4b45&pid_5a01&mi_04");
  EXPECT_TRUE(source->ReadNotices().empty());
}

}  // namespace
