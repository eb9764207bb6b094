// Another program with the device's upgrade interface open: it writes past
// the advisory claim, and the device keeps one target selection for every
// connection. iap-devsim hands every reply to every connection, as hidraw
// does; a raw client on the interface's socket plays the other program.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <cstring>
#include <fstream>
#include <thread>

#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using e2e::ReadBytes;
using e2e::ReadText;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kStart = 0x1000;
constexpr std::size_t kEraseEnd = kStart + 0x10000;

struct TargetRow {
  int selector;
  const char* name;
};
constexpr TargetRow kTargets[] = {{1, "dongle"}, {2, "keyboard A"}, {3, "keyboard B"}};

// A device-information request as the 65-byte report another program writes.
Bytes InfoRequest(std::uint8_t selector) {
  Bytes report(65, 0);
  report[1] = 0x84;
  report[2] = 0x04;
  report[3] = selector;
  report[7] = static_cast<std::uint8_t>(0x84 + 0x04 + selector);
  return report;
}

// A second connection to an interface's socket, the way any program opens it.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket)
      : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const Bytes& report) const {
    const ssize_t sent = ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(report.size());
  }
  // Reads whatever replies are waiting, as a program that ignores them would.
  void Drain() const {
    std::array<std::uint8_t, 65> reply{};
    while (::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT) > 0) {
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

class SecondClientTest : public e2e::UpgradeE2eTest {
 protected:
  void SetUp() override {
    UpgradeE2eTest::SetUp();
    std::string out, err;
    const std::string dongleBin = (dir_ / "dongle.bin").string();
    ASSERT_EQ(Tool({"hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", dongleBin}, out, err), 0) << err;
    images_[1] = ReadBytes(dir_ / "dongle.bin");
    images_[2] = ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin");
    images_[3] = ReadBytes(KEZ_SAMPLE_DIR "/keyboard_b.bin");
    // Old firmware on every target, each different from every image.
    fs::create_directory(dir_ / "start");
    for (const auto& [selector, image] : images_) {
      Bytes flash(kStart, 0xFF);
      for (const std::uint8_t b : image) flash.push_back(static_cast<std::uint8_t>(b ^ 0xA5));
      const fs::path file = dir_ / "start" / ("primary." + std::to_string(selector) + ".bin");
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(flash.data()),
                 static_cast<std::streamsize>(flash.size()));
    }
  }

  std::unique_ptr<kez::test::DevsimProcess> Start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--load-flash", (dir_ / "start").string()});
    return StartDevices(KEZ_RESOURCE_151_FILE, extra);
  }

  std::unique_ptr<e2e::Process> StartTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KEZ_IAPTOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<e2e::Process>(argv, ToolEnv(), dir_ / "tool.out", dir_ / "tool.err");
  }

  // The targets the summary of a finished tool calls upgraded, each of which
  // must hold its image in the flash dumps (the simulator must have ended).
  std::vector<int> ExpectUpgradedTargetsHoldTheirImages(const std::string& output) {
    std::vector<int> upgraded;
    for (const TargetRow& t : kTargets) {
      if (output.find(std::string("  ") + t.name + ": upgraded") == std::string::npos) continue;
      upgraded.push_back(t.selector);
      SCOPED_TRACE(t.name);
      ExpectFlashHolds(dir_ / "flash" / ("primary." + std::to_string(t.selector) + ".bin"),
                       images_.at(t.selector), kEraseEnd);
    }
    return upgraded;
  }

  std::map<int, Bytes> images_;
};

// Right after the tool asked for keyboard A's device information, the other
// program selects the dongle with one frame. The tool must not call keyboard A
// upgraded: before, it said so with keyboard A's image in the dongle's flash.
TEST_F(SecondClientTest, OneFrameSelectingAnotherTargetFailsTheTarget) {
  auto sim = Start({"--late-ms", "1000", "--late-cmd", "0x84"});
  const RawClient other(Bus() / "primary.sock");
  ASSERT_TRUE(other.Connected());
  auto tool = StartTool({"upgrade", "--force"});
  ASSERT_TRUE(tool->Started());
  const std::string keyboardAsked = "len=65 00 84 04 02 00 00 00 8a";
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (ReadText(dir_ / "frames.log").find(keyboardAsked) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(other.Send(InfoRequest(1)));
  const auto code = tool->Wait(seconds(150));
  const std::string output = tool->Out() + tool->Err();
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  EXPECT_EQ(code, 1) << output;  // something was written
  EXPECT_EQ(output.find("keyboard A: upgraded"), std::string::npos) << output;
  EXPECT_NE(output.find("another program is talking to the device"), std::string::npos) << output;
  ExpectUpgradedTargetsHoldTheirImages(output);
}

// Another program polls device information all through the run: whatever the
// tool calls upgraded holds its image, and it succeeds only if all do.
TEST_F(SecondClientTest, APollingProgramNeverLeavesATargetCalledUpgradedWithoutItsImage) {
  auto sim = Start();
  const RawClient other(Bus() / "primary.sock");
  ASSERT_TRUE(other.Connected());
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    std::uint8_t selector = 1;
    while (!stop && other.Send(InfoRequest(selector))) {
      selector = static_cast<std::uint8_t>(selector % 3 + 1);
      other.Drain();
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  auto tool = StartTool({"upgrade", "--force"});
  ASSERT_TRUE(tool->Started());
  const auto code = tool->Wait(seconds(150));
  stop = true;
  poller.join();
  const std::string output = tool->Out() + tool->Err();
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  const std::vector<int> upgraded = ExpectUpgradedTargetsHoldTheirImages(output);
  EXPECT_EQ(code == 0, upgraded.size() == 3) << output;
}

// Without --force the tool names the other program and sends nothing.
TEST_F(SecondClientTest, AnotherOpenerIsNamedAndNothingIsSent) {
  auto sim = Start();
  const RawClient other(Bus() / "primary.sock");
  ASSERT_TRUE(other.Connected());
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade"}, out, err), 5) << out << err;
  EXPECT_NE(err.find("process " + std::to_string(::getpid()) + " ("), std::string::npos) << err;
  EXPECT_NE(err.find("--force"), std::string::npos) << err;
  EXPECT_EQ(Tool({"upgrade", "--json"}, out, err), 5) << out << err;
  EXPECT_NE(out.find("\"reason\":\"in use\""), std::string::npos) << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  EXPECT_TRUE(LoggedCommands().empty());
}

}  // namespace
