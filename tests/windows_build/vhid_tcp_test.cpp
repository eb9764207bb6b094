// The Windows virtual-bus backend against a device played by the test itself
// on a Winsock listener: enumeration, framing on the stream, time-outs that
// lose nothing, the end of the stream, and the exclusive claim.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/vhid/vhid_backend.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockSession() { ::WSACleanup(); }
};

// A listening device: accepts one connection at a time, sends what it is
// told and records what it receives.
class FakeDevice {
 public:
  FakeDevice() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    int len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ::ntohs(addr.sin_port);
  }
  ~FakeDevice() {
    CloseConnection();
    ::closesocket(listener_);
  }
  std::uint16_t Port() const { return port_; }

  bool Accept() {
    // The host connects before Accept is called; the backlog holds it.
    conn_ = ::accept(listener_, nullptr, nullptr);
    return conn_ != INVALID_SOCKET;
  }
  void SendRaw(const Bytes& bytes) {
    ::send(conn_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
  }
  void SendReport(const Bytes& report) {
    Bytes message{static_cast<std::uint8_t>(report.size()),
                  static_cast<std::uint8_t>(report.size() >> 8)};
    message.insert(message.end(), report.begin(), report.end());
    SendRaw(message);
  }
  Bytes ReceiveRaw(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      int r =
          ::recv(conn_, reinterpret_cast<char*>(out.data() + got), static_cast<int>(n - got), 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void CloseConnection() {
    if (conn_ != INVALID_SOCKET) ::closesocket(conn_);
    conn_ = INVALID_SOCKET;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET conn_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

class VhidTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kez_vhid_tcp_" + std::to_string(::GetCurrentProcessId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void WriteAttributes(const std::string& name, const std::string& json) {
    std::ofstream(dir_ / (name + ".json"), std::ios::binary) << json;
  }
  std::string Attributes(std::uint16_t port) {
    return R"({"vendor_id": 4660, "product_id": 22136, "interface": 4, "tcp_port": )" +
           std::to_string(port) + "}";
  }

  WinsockSession winsock_;
  fs::path dir_;
};

constexpr const char* kPath = "vhid:kbd&vid_1234&pid_5678&mi_04";

TEST_F(VhidTcpTest, OnlyInterfacesServedOverTcpAreListedInNameOrder) {
  FakeDevice device;
  WriteAttributes("b", Attributes(device.Port()));
  WriteAttributes(
      "a",
      R"({"vendor_id": 4660, "product_id": 22136, "interface": 4, "port": "1-2.3", "tcp_port": )" +
          std::to_string(device.Port()) + "}");
  WriteAttributes("c-linux-only", R"({"vendor_id": 1, "product_id": 2})");
  WriteAttributes("d-bad-port", R"({"vendor_id": 1, "product_id": 2, "tcp_port": 0})");
  auto backend = iap::CreateVhidBackend(dir_.string());
  auto set = backend->Enumerate();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->Interface(0), iap::HidInterfaceSet::Step::Ok);
  EXPECT_EQ(set->Path(0), "vhid:a&vid_1234&pid_5678&mi_04");
  EXPECT_EQ(set->Path(1), "vhid:b&vid_1234&pid_5678&mi_04");
  // The device's location, or the interface's name when the file names none.
  EXPECT_EQ(set->Port(0), "1-2.3");
  EXPECT_EQ(set->Port(1), "b");
  EXPECT_EQ(set->Interface(2), iap::HidInterfaceSet::Step::NoMore);
}

TEST_F(VhidTcpTest, ReportsAreFramedAndATimeOutLosesNothing) {
  FakeDevice device;
  WriteAttributes("kbd", Attributes(device.Port()));
  auto backend = iap::CreateVhidBackend(dir_.string());
  auto link = backend->Open(kPath, iap::OpenMode::Blocking);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(device.Accept());

  std::array<std::uint8_t, 65> out{};
  out[1] = 0x5A;
  ASSERT_EQ(link->Write(out.data(), out.size(), 500), iap::IoStatus::Ok);
  const Bytes received = device.ReceiveRaw(67);
  ASSERT_EQ(received.size(), 67u);
  EXPECT_EQ(received[0], 65);
  EXPECT_EQ(received[1], 0);
  EXPECT_EQ(received[3], 0x5A);

  // Half a reply, then a time-out; the rest completes it for the next read.
  std::array<std::uint8_t, 65> in{};
  std::size_t got = 0;
  device.SendRaw({4, 0, 0x00, 0xA5});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->Read(in.data(), in.size(), 100, got), iap::IoStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  device.SendRaw({0x01, 0x07});
  ASSERT_EQ(link->Read(in.data(), in.size(), 1000, got), iap::IoStatus::Ok);
  EXPECT_EQ(got, 4u);  // the message's own length, not the buffer's
  EXPECT_EQ(in[1], 0xA5);
  EXPECT_EQ(in[3], 0x07);
}

TEST_F(VhidTcpTest, QueuedReportsComeBeforeTheEndOfTheStream) {
  FakeDevice device;
  WriteAttributes("kbd", Attributes(device.Port()));
  auto backend = iap::CreateVhidBackend(dir_.string());
  auto link = backend->Open(kPath, iap::OpenMode::Async);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(device.Accept());
  device.SendReport({0x00, 0x0F, 0x01, 0x00});
  device.CloseConnection();
  std::array<std::uint8_t, 65> in{};
  std::size_t got = 0;
  ASSERT_EQ(link->Read(in.data(), in.size(), 1000, got), iap::IoStatus::Ok);
  EXPECT_EQ(in[1], 0x0F);
  EXPECT_EQ(link->Read(in.data(), in.size(), 1000, got), iap::IoStatus::Failed);
  std::array<std::uint8_t, 65> out{};
  EXPECT_EQ(link->Write(out.data(), out.size(), 500), iap::IoStatus::Failed);
}

TEST_F(VhidTcpTest, AClaimIsExclusiveUntilItsLinkIsClosed) {
  FakeDevice device;
  WriteAttributes("kbd", Attributes(device.Port()));
  auto backend = iap::CreateVhidBackend(dir_.string());
  using Claim = iap::HidDevice::Claim;
  long holder = -1;
  auto first = backend->Open(kPath, iap::OpenMode::Blocking);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ClaimExclusive(holder), Claim::Taken);
  EXPECT_EQ(first->ClaimExclusive(holder), Claim::Taken);  // claiming again keeps the one claim
  // Opening without claiming is allowed; the claim is what is refused.
  auto second = backend->Open(kPath, iap::OpenMode::Blocking);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->ClaimExclusive(holder), Claim::Held);
  EXPECT_EQ(holder, 0);  // the system does not name the holder of a byte-range lock
  first.reset();
  EXPECT_EQ(second->ClaimExclusive(holder), Claim::Taken);
}

// The hold on a port: a byte-range lock on the port's lock file in the bus
// directory, the file Linux programs on the bus name alike; a look takes
// nothing and makes no file.
TEST_F(VhidTcpTest, APortIsHeldByItsLockFileWhileTheHoldLasts) {
  auto backend = iap::CreateVhidBackend(dir_.string());
  using Claim = iap::HidDevice::Claim;
  const std::string port = "3-1/..\\x";
  long holder = -1;
  EXPECT_EQ(backend->ProbePort(port, holder), Claim::Taken);
  EXPECT_TRUE(fs::is_empty(dir_));
  Claim outcome = Claim::Unavailable;
  {
    auto hold = backend->HoldPort(port, outcome, holder);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(outcome, Claim::Taken);
    EXPECT_TRUE(fs::exists(dir_ / "mcuprogramiap-port-3-1%2F..%5Cx.lock"));
    EXPECT_EQ(backend->HoldPort(port, outcome, holder), nullptr);
    EXPECT_EQ(outcome, Claim::Held);
    EXPECT_EQ(holder, 0);  // the system does not name the holder of a byte-range lock
    EXPECT_EQ(backend->ProbePort(port, holder), Claim::Held);
    EXPECT_EQ(backend->ProbePort("3-2", holder), Claim::Taken);
  }
  EXPECT_EQ(backend->ProbePort(port, holder), Claim::Taken);
  EXPECT_NE(backend->HoldPort(port, outcome, holder), nullptr);
}

TEST_F(VhidTcpTest, NoListenerMeansTheInterfaceCannotBeOpened) {
  std::uint16_t port;
  {
    FakeDevice gone;
    port = gone.Port();
  }
  WriteAttributes("kbd", Attributes(port));
  auto backend = iap::CreateVhidBackend(dir_.string());
  EXPECT_EQ(backend->Open(kPath, iap::OpenMode::Blocking), nullptr);
  // A failed open leaves no claim behind.
  FakeDevice device;
  WriteAttributes("kbd", Attributes(device.Port()));
  EXPECT_NE(backend->Open(kPath, iap::OpenMode::Blocking), nullptr);
}

}  // namespace
