// The simulator's TCP service for Windows programs: the port announced in
// NAME.json, length-prefixed reports both ways (also when the stream splits
// them), and a device that goes away closing the stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "host_link.h"
#include "support/temp_dir.h"
#include "simulator.h"
#include "tcp_bridge.h"

namespace {

using devsimtest::Bytes;
using devsimtest::Frame;
using devsimtest::Text;

// One host connection over TCP, framed as the Windows library frames it.
class TcpHost {
 public:
  explicit TcpHost(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TcpHost() { ::close(fd_); }
  bool Connected() const { return connected_; }

  // Sends one report, optionally one byte per send to split it on the stream.
  bool Send(const Bytes& report, bool byteByByte = false) {
    Bytes message{static_cast<std::uint8_t>(report.size() & 0xFF),
                  static_cast<std::uint8_t>(report.size() >> 8)};
    message.insert(message.end(), report.begin(), report.end());
    if (!byteByByte)
      return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(message.size());
    for (std::uint8_t b : message) {
      if (::send(fd_, &b, 1, MSG_NOSIGNAL) != 1) return false;
      ::usleep(1000);
    }
    return true;
  }

  // Sends the token as the first message; the bridge's one-byte answer
  // (0 claimed, 1 held elsewhere), or nullopt when it ended the stream.
  std::optional<std::uint8_t> Claim(const std::string& token) {
    if (!Send(Bytes(token.begin(), token.end()))) return std::nullopt;
    auto answer = Receive();
    if (!answer || answer->size() != 1) return std::nullopt;
    return (*answer)[0];
  }

  // nullopt: nothing within the time limit; an empty report: the stream ended.
  std::optional<Bytes> Receive(int timeoutMs = 3000) {
    std::uint8_t prefix[2];
    if (!ReadExactly(prefix, 2, timeoutMs))
      return eof_ ? std::optional<Bytes>(Bytes{}) : std::nullopt;
    Bytes report(prefix[0] | (prefix[1] << 8));
    if (!ReadExactly(report.data(), report.size(), timeoutMs)) return std::nullopt;
    return report;
  }

 private:
  bool ReadExactly(std::uint8_t* out, std::size_t n, int timeoutMs) {
    std::size_t got = 0;
    while (got < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r == 0) eof_ = true;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
};

class TcpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kez::test::MakeTempDir("dsim");
    bridge_ = std::make_unique<devsim::TcpBridge>();
    sim_ = std::make_unique<devsim::Simulator>(dir_);
    devsim::DeviceConfig c;
    c.name = "kbd";
    c.vendorId = 0x1234;
    c.productId = 0x5678;
    bridge_->Serve(c, dir_ / "kbd.sock");
    device_ = &sim_->AddDevice(c);
  }
  void TearDown() override {
    sim_.reset();
    bridge_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::uint16_t Port() {
    std::ifstream in(device_->JsonPath());
    return nlohmann::json::parse(in).at("tcp_port").get<std::uint16_t>();
  }
  std::string Token() {
    std::ifstream in(device_->JsonPath());
    return nlohmann::json::parse(in).at("tcp_token").get<std::string>();
  }

  std::filesystem::path dir_;
  std::unique_ptr<devsim::TcpBridge> bridge_;
  std::unique_ptr<devsim::Simulator> sim_;
  devsim::Device* device_ = nullptr;
};

const Bytes kIdentified{0x00, 0xA5, 0x01, 0x01};

TEST_F(TcpBridgeTest, ReportsTravelWithALengthPrefixEvenWhenTheStreamSplitsThem) {
  ASSERT_NE(Port(), 0);
  TcpHost host(Port());
  ASSERT_TRUE(host.Connected());
  ASSERT_EQ(host.Claim(Token()), 0);
  for (bool split : {false, true}) {
    ASSERT_TRUE(host.Send(Frame(0x5A, Text(KEZ_TOOL_IDENT_TEXT)), split));
    auto reply = host.Receive();
    ASSERT_TRUE(reply && reply->size() >= 4) << split;
    EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), kIdentified) << split;
  }
  EXPECT_EQ(device_->GetCounters().frames, 2);
}

TEST_F(TcpBridgeTest, AVanishedDeviceEndsTheStreamAndRefusesNewConnections) {
  const std::uint16_t port = Port();
  TcpHost host(port);
  ASSERT_TRUE(host.Connected());
  ASSERT_EQ(host.Claim(Token()), 0);
  ASSERT_TRUE(host.Send(Frame(0x5A, Text(KEZ_TOOL_IDENT_TEXT))));
  ASSERT_TRUE(host.Receive().has_value());
  device_->Unplug();
  auto end = host.Receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());

  // While unplugged, a new connection is closed at once.
  TcpHost late(port);
  auto closed = late.Receive();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->empty());

  // Plugged back in, the same port serves it again.
  device_->Plug();
  EXPECT_EQ(Port(), port);
  TcpHost again(port);
  ASSERT_EQ(again.Claim(Token()), 0);
  ASSERT_TRUE(again.Send(Frame(0x5A, Text(KEZ_TOOL_IDENT_TEXT))));
  auto reply = again.Receive();
  ASSERT_TRUE(reply && reply->size() >= 4);
  EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), kIdentified);
}

TEST_F(TcpBridgeTest, AZeroLengthMessageIsABrokenStream) {
  TcpHost host(Port());
  ASSERT_TRUE(host.Send({}));
  auto end = host.Receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());
}

// A loopback port is open to every local user: nothing reaches the device
// before the token of NAME.json (readable by its owner alone), and the link
// then holds the same claim a Linux program's link takes.
TEST_F(TcpBridgeTest, OnlyTheTokenOpensTheDeviceAndOnlyOneLinkHoldsIt) {
  struct stat st {};
  ASSERT_EQ(::stat(device_->JsonPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = Token();
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (const Bytes& first :
       {Frame(0x5A, Text(KEZ_TOOL_IDENT_TEXT)), Bytes(wrong.begin(), wrong.end())}) {
    TcpHost stranger(Port());
    ASSERT_TRUE(stranger.Send(first));
    auto end = stranger.Receive();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->empty());  // closed without an answer
  }
  EXPECT_EQ(device_->GetCounters().frames, 0);

  // A second claimant over TCP, and one over TCP while a Linux link holds it.
  auto first = std::make_unique<TcpHost>(Port());
  ASSERT_EQ(first->Claim(token), 0);
  TcpHost second(Port());
  EXPECT_EQ(second.Claim(token), 1);
  EXPECT_TRUE(second.Receive().value_or(Bytes{1}).empty());
  first.reset();
  const int linuxLink = ::open(device_->JsonPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(linuxLink, 0);
  // The bridge lets go once it has seen the first connection end.
  bool locked = false;
  for (int i = 0; i < 200 && !locked; ++i) {
    locked = ::flock(linuxLink, LOCK_EX | LOCK_NB) == 0;
    if (!locked) ::usleep(10000);
  }
  ASSERT_TRUE(locked);
  TcpHost third(Port());
  EXPECT_EQ(third.Claim(token), 1);
  ::close(linuxLink);
  TcpHost fourth(Port());
  EXPECT_EQ(fourth.Claim(token), 0);
  ASSERT_TRUE(fourth.Send(Frame(0x5A, Text(KEZ_TOOL_IDENT_TEXT))));
  EXPECT_TRUE(fourth.Receive().has_value());
  EXPECT_EQ(device_->GetCounters().frames, 1);
}

}  // namespace
