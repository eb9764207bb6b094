// The simulator on a real vhid directory: files, sockets, faults, the frame
// log. The host side is a plain socket with hand-built frames.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_link.h"
#include "simulator.h"
#include "support/simulator_fixture.h"

namespace {

using devsimtest::Block;
using devsimtest::Bytes;
using devsimtest::Erase;
using devsimtest::Frame;
using devsimtest::HostLink;
using devsimtest::Text;
using Clock = std::chrono::steady_clock;

// Drives a simulated device bus from both ends. Each test sets up devices through the simulator
// object, then talks to them as a host over their sockets. What the host reads back is compared
// with the device's own view: flash, target, counters, frame log and the files in the directory.
// Faults and hooks are armed on the device before the frame they should hit, because they act on
// frames that arrive afterwards. In a host result, a missing value means that no reply came in
// time, while an empty one means that the link ended.
Bytes Head(const std::optional<Bytes>& reply, std::size_t n) {
  // A missing or short reply becomes an empty result, so the comparison with an expected prefix
  // fails normally instead of reading past the end.
  if (!reply || reply->size() < n) return {};
  return Bytes(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(n));
}
// The three acknowledgements share their first three bytes and differ in the fourth: 0 done, 1
// busy, 2 refused. Comparing four bytes is therefore enough to tell them apart, whatever padding
// follows.
const Bytes kDone{0x00, 0x0F, 0x01, 0x00};
const Bytes kBusy{0x00, 0x0F, 0x01, 0x01};
const Bytes kRefused{0x00, 0x0F, 0x01, 0x02};

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

class SimulatorTest : public kez::test::SimulatorBusTest {
 protected:
  // Parses the file anew on each call, so a test that changes the device must call this again to
  // see the new values. A file that is absent makes the parser throw, which fails the test.
  static nlohmann::json Attributes(const devsim::Device& d) {
    std::ifstream in(d.JsonPath());
    return nlohmann::json::parse(in);
  }
};

TEST_F(SimulatorTest, PublishesAttributesAndRemovesItsFiles) {
  devsim::DeviceConfig c;
  c.name = "kbd";
  c.vendorId = 0x1234;
  c.productId = 0xABCD;
  c.interfaceNumber = 2;
  c.inputReportLength = 33;
  c.capsReadable = false;
  c.product = "键盘 Keyboard";
  devsim::Device& kbd = sim_->AddDevice(c);
  // The same configuration is reused, so the second device keeps the identifiers and lengths.
  // Dropping the product and setting a path gives the opposite pair of optional attributes to the
  // first device.
  c.name = "dongle";
  c.product.reset();
  c.path = R"(\\?\hid#vid_1234&pid_abcd&mi_04#x)";
  devsim::Device& dongle = sim_->AddDevice(c);

  const auto a = Attributes(kbd);
  EXPECT_EQ(a["vendor_id"], 0x1234);
  EXPECT_EQ(a["product_id"], 0xABCD);
  EXPECT_EQ(a["interface"], 2);
  EXPECT_EQ(a["input_report_length"], 33);
  // The output length was not set above, so this checks the default.
  EXPECT_EQ(a["output_report_length"], 65);
  EXPECT_EQ(a["caps_readable"], false);
  EXPECT_EQ(a["product"], "键盘 Keyboard");
  EXPECT_FALSE(a.contains("path"));
  const auto b = Attributes(dongle);
  EXPECT_FALSE(b.contains("product"));
  EXPECT_EQ(b["path"], R"(\\?\hid#vid_1234&pid_abcd&mi_04#x)");
  struct stat st {};
  ASSERT_EQ(::stat(kbd.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Destroys the simulator and its devices, so kbd and dongle must not be used after this line.
  // The directory must then hold neither attributes nor sockets.
  sim_.reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(SimulatorTest, RejectsBadConfigurations) {
  Add("kbd");
  // A name already used within one simulator is an invalid argument. The same name held by another
  // simulator, tested below, is a system error.
  EXPECT_THROW(Add("kbd"), std::invalid_argument);
  for (const char* name : {"", ".hidden", "a/b", "a b"}) {
    EXPECT_THROW(Add(name), std::invalid_argument) << name;
  }
  // A live socket of another simulator is not taken over; a stale one is.
  devsim::Simulator other(dir_);
  devsim::DeviceConfig c;
  c.name = "kbd";
  EXPECT_THROW(other.AddDevice(c), std::system_error);
  { std::ofstream(dir_ / "plain.sock") << "not a socket"; }
  // An ordinary file in the socket's place is an error too; it is not treated as a stale socket.
  c.name = "plain";
  EXPECT_THROW(other.AddDevice(c), std::system_error);
}

TEST_F(SimulatorTest, ReplacesAStaleSocket) {
  // A killed process leaves a socket file that nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir_ / "kbd.sock").c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);  // bound, never listening: connections are refused
  // Binding to a path that exists fails, so adding the device works only if the dead socket file
  // is removed first. The exchange below shows that the new socket is really being served.
  devsim::Device& kbd = Add("kbd");
  HostLink host(kbd.SocketPath());
  EXPECT_EQ(Head(host.Exchange(Frame(0x83, {})), 4), kDone);
}

// The attributes appear by rename only, and only once the socket listens: a
// host that reacts to NAME.json at once can connect.
TEST_F(SimulatorTest, AttributesAppearAtomicallyAfterTheSocketListens) {
  const int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch must be in place before the device is added, or the events could pass unseen.
  ASSERT_GE(::inotify_add_watch(in, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  // Stays at -1 if the file never arrives by rename, which keeps that failure apart from 0, a
  // connection that was refused.
  std::atomic<int> connectedOnArrival{-1};
  std::atomic<bool> createdJson{false};
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd p{in, POLLIN, 0};
      // The time limit lets the watcher give up when no event comes, so that the join below does
      // not hang.
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::read(in, buf, sizeof(buf));
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: a fixed header and then a name field of len bytes. The offset
        // moves on before the filter below, so a skipped record cannot stall the loop.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0 || std::string(ev->name) != "kbd.json") continue;
        // Creation under the final name would mean the file was written in place, where a host
        // could read it half finished.
        if (ev->mask & IN_CREATE) createdJson = true;
        if (ev->mask & IN_MOVED_TO) {
          // Connects straight from the event, the earliest moment at which a host could react.
          HostLink host(dir_ / "kbd.sock");
          connectedOnArrival = host.Connected() ? 1 : 0;
          return;
        }
      }
    }
  });
  Add("kbd");
  watcher.join();
  ::close(in);
  EXPECT_EQ(connectedOnArrival, 1);
  EXPECT_FALSE(createdJson);
}

TEST_F(SimulatorTest, ServesSeveralDevicesAndConnections) {
  devsim::Device& a = Add("a");
  devsim::DeviceConfig c;
  c.name = "b";
  // This value comes back as the fourth byte of the identification reply: 0 for this device, 1 for
  // the default one.
  c.identValue = 0;
  c.inputReportLength = 33;
  devsim::SetChipType(c, 0x31);
  devsim::Device& b = sim_->AddDevice(c);

  HostLink a1(a.SocketPath()), a2(a.SocketPath()), b1(b.SocketPath());
  EXPECT_EQ(Head(a1.Exchange(Frame(0x5A, Text(KEZ_CUSTOMER_IDENT_TEXT))), 4),
            (Bytes{0x00, 0xA5, 0x01, 0x01}));
  // Every connection of an interface reads every input report, as every open
  // hidraw handle does, whichever connection asked.
  EXPECT_EQ(Head(a2.Recv(2000), 4), (Bytes{0x00, 0xA5, 0x01, 0x01}));
  EXPECT_EQ(Head(a2.Exchange(Frame(0x84, {2, 0, 0, 0})), 2), (Bytes{0x00, 0x04}));
  // The first connection must take this report off its queue as well, or its next read would
  // return it as a stale answer.
  EXPECT_EQ(Head(a1.Recv(2000), 2), (Bytes{0x00, 0x04}));
  const auto reply = b1.Exchange(Frame(0x84, {1, 0, 0, 0}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 33u);  // cut to the input report length
  EXPECT_EQ((*reply)[9], 0x31);
  EXPECT_EQ(Head(b1.Exchange(Frame(0x5A, Text(KEZ_CUSTOMER_IDENT_TEXT))), 4),
            (Bytes{0x00, 0xA5, 0x01, 0x00}));

  const auto ca = a.GetCounters();
  EXPECT_EQ(ca.connections, 2);
  EXPECT_EQ(ca.frames, 2);
  // Replies are counted once per frame, not per delivery: two commands gave two replies although
  // both connections received both.
  EXPECT_EQ(ca.replies, 2);
  EXPECT_EQ(ca.byCommand.at(0x5A), 1);
  EXPECT_EQ(ca.byCommand.at(0x84), 1);
  EXPECT_EQ(a.OpenConnections(), 2);
  EXPECT_EQ(b.GetCounters().frames, 2);
}

TEST_F(SimulatorTest, FlashFollowsTheFramesPerTarget) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  const Bytes data(48, 0x3C);
  // Command 0x84 selects the target with its first payload byte. The erase, program and verify
  // frames that follow name no target and act on the selected one.
  ASSERT_TRUE(host.Exchange(Frame(0x84, {3, 0, 0, 0})));
  EXPECT_EQ(dev.Target(), 3);
  EXPECT_EQ(Head(host.Exchange(Erase(0x1000, 1)), 4), kDone);
  EXPECT_EQ(Head(host.Exchange(Block(0x80, 0x1000, data)), 4), kDone);
  EXPECT_EQ(Head(host.Exchange(Block(0x82, 0x1000, data)), 4), kDone);
  // One differing value is enough to have the block refused. That single frame raises both the
  // mismatch counter and the refused counter checked below.
  EXPECT_EQ(Head(host.Exchange(Block(0x82, 0x1000, Bytes(48, 0x3D))), 4), kRefused);
  const Bytes flash = dev.Flash(3);
  // The 48 bytes fill 0x1000 to 0x102F, so 0x1030 is the first byte that must still read as
  // erased.
  EXPECT_TRUE(std::all_of(flash.begin() + 0x1000, flash.begin() + 0x1030,
                          [](auto b) { return b == 0x3C; }));
  EXPECT_EQ(flash[0x1030], 0xFF);
  // Target 1 was never selected here, so its flash must be untouched.
  EXPECT_EQ(dev.Flash(1), Bytes(devsim::kDefaultFlashSize, 0xFF));
  EXPECT_EQ(dev.GetCounters().verifyMismatches, 1);
  EXPECT_EQ(dev.GetCounters().refused, 1);
}

TEST_F(SimulatorTest, BusyRepliesAreNotExecuted) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  // The identification leaves the budget of two alone, the next two program frames use it up, and
  // the third is carried out.
  dev.BusyNext(2);  // any acknowledged command
  EXPECT_EQ(Head(host.Exchange(Frame(0x5A, Text(KEZ_CUSTOMER_IDENT_TEXT))), 2),
            (Bytes{0x00, 0xA5}));  // identification is not an acknowledged command
  EXPECT_EQ(Head(host.Exchange(Block(0x80, 0x2000, {0, 0, 0, 0})), 4), kBusy);
  EXPECT_EQ(dev.Flash(1)[0x2000], 0xFF);
  EXPECT_EQ(Head(host.Exchange(Block(0x80, 0x2000, {0, 0, 0, 0})), 4), kBusy);
  EXPECT_EQ(Head(host.Exchange(Block(0x80, 0x2000, {0, 0, 0, 0})), 4), kDone);
  EXPECT_EQ(dev.Flash(1)[0x2000], 0x00);

  dev.BusyNext(1, 0x83);  // only the end command
  EXPECT_EQ(Head(host.Exchange(Frame(0xE0, {})), 4), kDone);
  EXPECT_EQ(Head(host.Exchange(Frame(0x83, {})), 4), kBusy);
  EXPECT_EQ(Head(host.Exchange(Frame(0x83, {})), 4), kDone);
  // Two from the first fault and one from the second.
  EXPECT_EQ(dev.GetCounters().busy, 3);
}

TEST_F(SimulatorTest, RefusesACommandOrTheKthBlock) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  // The count starts here and the fault fires once: the second block is refused, the third
  // accepted.
  dev.RefuseNth(0x80, 2);
  EXPECT_EQ(Head(host.Exchange(Block(0x80, 0x1000, {1, 1, 1, 1})), 4), kDone);
  EXPECT_EQ(Head(host.Exchange(Block(0x80, 0x1010, {2, 2, 2, 2})), 4), kRefused);
  EXPECT_EQ(Head(host.Exchange(Block(0x80, 0x1020, {3, 3, 3, 3})), 4), kDone);
  const Bytes flash = dev.Flash(1);
  EXPECT_EQ(flash[0x1000], 1);
  EXPECT_EQ(flash[0x1010], 0xFF);  // the refused block was not written
  EXPECT_EQ(flash[0x1020], 3);

  // Unlike the fault above, this one has no count and lasts until the faults are cleared.
  dev.Refuse(0xE1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Head(host.Exchange(Frame(0xE1, {1, 2, 3, 4})), 4), kRefused);
  }
  dev.ClearFaults();
  EXPECT_EQ(Head(host.Exchange(Frame(0xE1, {1, 2, 3, 4})), 4), kDone);
}

TEST_F(SimulatorTest, SilenceLeavesNoReplyBehind) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  dev.Silence(0x84, 1);
  EXPECT_FALSE(host.Exchange(Frame(0x84, {2, 0, 0, 0}), 300));
  // Target 1 is the starting value; had the frame been executed, this would read 2.
  EXPECT_EQ(dev.Target(), 1);  // the lost frame was not executed
  // The next command gets its own reply, not a stale one.
  EXPECT_EQ(Head(host.Exchange(Frame(0x84, {2, 0, 0, 0})), 2), (Bytes{0x00, 0x04}));
  EXPECT_EQ(dev.Target(), 2);
}

TEST_F(SimulatorTest, LateRepliesKeepTheirOrder) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  dev.ReplyLate(400, 0x83, 1);
  const auto start = Clock::now();
  ASSERT_EQ(host.Send(Frame(0x83, {})), 0);
  ASSERT_EQ(host.Send(Frame(0x84, {2, 0, 0, 0})), 0);  // answered at once, but queued behind
  const auto first = host.Recv(3000);
  const double ms = MsSince(start);
  EXPECT_EQ(Head(first, 4), kDone);
  // The bound lies 10 ms under the set delay of 400 ms as a margin for timing.
  EXPECT_GE(ms, 390.0);
  EXPECT_LT(ms, 2500.0);
  EXPECT_EQ(Head(host.Recv(3000), 2), (Bytes{0x00, 0x04}));
  // Another device is not held up meanwhile.
  devsim::Device& other = Add("other");
  HostLink otherHost(other.SocketPath());
  dev.ReplyLate(1000);
  ASSERT_EQ(host.Send(Frame(0x83, {})), 0);
  const auto t = Clock::now();
  EXPECT_EQ(Head(otherHost.Exchange(Frame(0x83, {})), 4), kDone);
  // Less than the 1000 ms delay on the first device, so a reply that had waited for that device
  // would fail here.
  EXPECT_LT(MsSince(t), 900.0);
  EXPECT_EQ(Head(host.Recv(3000), 4), kDone);
}

TEST_F(SimulatorTest, GarbageReplies) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  // Takes the kind, the number of replies to spoil and the command. Without a command it applies
  // to whichever comes next.
  dev.Garbage(devsim::GarbageKind::WrongMarker, 1, 0x84);
  auto r = host.Exchange(Frame(0x84, {1, 0, 0, 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 65u);
  EXPECT_EQ((*r)[1], 0x55);
  EXPECT_EQ((*r)[9], 0x25);  // the rest of the reply is the real one

  dev.Garbage(devsim::GarbageKind::RandomBytes, 20);
  for (int i = 0; i < 20; ++i) {
    r = host.Exchange(Frame(0x83, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 65u);
    // Random bytes must avoid the three real markers, or a garbled reply could pass for a valid
    // one by chance.
    EXPECT_NE((*r)[1], 0x0F);
    EXPECT_NE((*r)[1], 0x04);
    EXPECT_NE((*r)[1], 0xA5);
  }

  // Garbled or not, the command itself is carried out.
  dev.Garbage(devsim::GarbageKind::Short);
  r = host.Exchange(Block(0x80, 0x3000, {0x42, 0x42, 0x42, 0x42}));
  EXPECT_EQ(r, (Bytes{0x00, 0x0F}));
  EXPECT_EQ(dev.Flash(1)[0x3000], 0x42);
  EXPECT_EQ(Head(host.Exchange(Frame(0x83, {})), 4), kDone);
}

TEST_F(SimulatorTest, VanishesAfterNFramesAndComesBack) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  ASSERT_EQ(Head(host.Exchange(Block(0x80, 0x1000, {7, 7, 7, 7})), 4), kDone);
  // Frames count from this call, so the block programmed earlier is not one of the two.
  dev.VanishAfter(2);
  EXPECT_EQ(Head(host.Exchange(Frame(0x83, {})), 4), kDone);
  EXPECT_EQ(Head(host.Exchange(Frame(0x83, {})), 4), kDone);  // the last one is still answered
  // An empty report is the end of the stream; a mere timeout would give no value and fail the
  // comparison.
  EXPECT_EQ(host.Recv(2000), Bytes{});                        // then end of file
  EXPECT_EQ(host.Send(Frame(0x83, {})), EPIPE);
  EXPECT_FALSE(dev.Present());
  EXPECT_FALSE(std::filesystem::exists(dev.JsonPath()));
  EXPECT_FALSE(std::filesystem::exists(dev.SocketPath()));
  EXPECT_FALSE(HostLink(dev.SocketPath()).Connected());

  dev.Plug();
  // The old connection ended with the unplug, so a new one is needed.
  HostLink again(dev.SocketPath());
  EXPECT_EQ(Head(again.Exchange(Frame(0x83, {})), 4), kDone);
  EXPECT_EQ(dev.Flash(1)[0x1000], 7);  // flash survives the unplug

  // With zero the device goes at once, without waiting for a frame.
  dev.VanishAfter(0);
  EXPECT_EQ(again.Recv(2000), Bytes{});
}

TEST_F(SimulatorTest, UnplugRemovesTheAttributesBeforeTheSocket) {
  devsim::Device& dev = Add("kbd");
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(::inotify_add_watch(in, dir_.c_str(), IN_DELETE), 0);
  // The order matters to hosts: while the attributes exist, a host may expect the socket to accept
  // it.
  dev.Unplug();
  alignas(inotify_event) char buf[4096];
  // The descriptor does not block, so if no deletion was reported the read fails, the loop is
  // skipped and the empty list fails the comparison.
  const ssize_t n = ::read(in, buf, sizeof(buf));
  ::close(in);
  std::vector<std::string> deleted;
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    deleted.emplace_back(ev->name);
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"kbd.json", "kbd.sock"}));
}

TEST_F(SimulatorTest, LogsEveryFrameWithItsTime) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  const auto before = Clock::now();
  ASSERT_TRUE(host.Exchange(Frame(0x83, {})));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Bytes odd(10, 0);  // a message of the wrong length is logged as received, and refused
  EXPECT_EQ(Head(host.Exchange(odd), 4), kRefused);
  const auto log = dev.FrameLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bytes, Frame(0x83, {}));
  EXPECT_EQ(log[1].bytes, odd);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_GE(log[0].time, before);
  EXPECT_GE(log[1].time - log[0].time, std::chrono::milliseconds(190));

  dev.ClearLog();
  EXPECT_TRUE(dev.FrameLog().empty());
  // Sending from a second thread lets the wait below run while the frames are still arriving.
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) host.Exchange(Frame(0x83, {}));
  });
  EXPECT_TRUE(dev.WaitForFrames(5, std::chrono::seconds(5)));
  sender.join();
  // Lowering the capacity also trims entries already in the log.
  sim_->SetLogCapacity(2);
  EXPECT_EQ(dev.FrameLog().size(), 2u);
  // Seven frames have arrived in all, yet waiting for six times out, so the wait does not go by
  // the total that the counters keep.
  EXPECT_FALSE(dev.WaitForFrames(6, std::chrono::milliseconds(50)));
  // Two before the log was cleared and five after: clearing the log leaves the counters alone.
  EXPECT_EQ(dev.GetCounters().frames, 7);
}

TEST_F(SimulatorTest, HookTakesOverFrames) {
  devsim::Device& dev = Add("kbd");
  HostLink host(dev.SocketPath());
  std::atomic<int> calls{0};
  dev.SetHook([&](const Bytes& message) {
    calls++;
    devsim::HookAction a;
    if (message[1] == 0x83) {
      a.kind = devsim::HookAction::Kind::Reply;
      // The hook's reply goes out exactly as given, four bytes without padding to the report
      // length.
      a.reply = {0x00, 0x0F, 0x00, 0x07};
    } else if (message[1] == 0xE0) {
      a.kind = devsim::HookAction::Kind::Silent;
    } else if (message[1] == 0xE5) {
      a.kind = devsim::HookAction::Kind::Vanish;
    } else {
      (void)dev.Target();  // accessors are usable from the hook
    }
    // An action left at its defaults lets the device handle the frame normally, as the 0x84
    // exchange below shows.
    return a;
  });
  EXPECT_EQ(host.Exchange(Frame(0x83, {})), (Bytes{0x00, 0x0F, 0x00, 0x07}));
  EXPECT_FALSE(host.Exchange(Frame(0xE0, {}), 200));
  EXPECT_EQ(Head(host.Exchange(Frame(0x84, {2, 0, 0, 0})), 2), (Bytes{0x00, 0x04}));
  EXPECT_EQ(dev.Target(), 2);
  EXPECT_EQ(host.Exchange(Frame(0xE5, {})), Bytes{});
  EXPECT_FALSE(dev.Present());
  EXPECT_EQ(calls, 4);
}

// A device that resets into its boot code: gone at once, back after the
// delay under other identifiers, at the same port, with its flash.
TEST_F(SimulatorTest, RestartComesBackWithOtherIdentifiersAtTheSamePort) {
  devsim::DeviceConfig c;
  c.name = "kbd";
  c.vendorId = 0x4B45;
  c.productId = 0x5A01;
  c.port = "3-1.4";
  devsim::Device& dev = sim_->AddDevice(c);
  // Written before the restart, so that the final check can show the flash outlives it.
  dev.WriteFlash(2, 0x10, {0x12, 0x34});
  EXPECT_EQ(Attributes(dev)["port"], "3-1.4");
  dev.SetHook([](const Bytes& message) {
    devsim::HookAction a;
    if (message[1] == 0x5A) {
      a.kind = devsim::HookAction::Kind::Restart;
      a.delayMs = 150;
      a.restartVid = 0x4B45;
      a.restartPid = 0x5A02;
    }
    return a;
  });
  HostLink host(dev.SocketPath());
  const auto start = Clock::now();
  EXPECT_EQ(host.Exchange(Frame(0x5A, Text("KEZ_IAP\0"))), Bytes{});  // no reply: the link breaks
  EXPECT_FALSE(dev.Present());
  // Polls for at least 1.5 s in total, ten times the delay of 150 ms, before giving up.
  for (int i = 0; i < 300 && !dev.Present(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(dev.Present());
  EXPECT_GE(MsSince(start), 140.0);
  const auto a = Attributes(dev);
  EXPECT_EQ(a["product_id"], 0x5A02);
  EXPECT_EQ(a["port"], "3-1.4");
  EXPECT_EQ(dev.Identifiers(), (std::pair<std::uint16_t, std::uint16_t>{0x4B45, 0x5A02}));
  EXPECT_EQ(dev.Flash(2)[0x10], 0x12);
}

TEST_F(SimulatorTest, ClosedHandlesAreForgotten) {
  devsim::Device& dev = Add("kbd");
  {
    HostLink host(dev.SocketPath());
    ASSERT_TRUE(host.Exchange(Frame(0x83, {})));
    EXPECT_EQ(dev.OpenConnections(), 1);
  }
  // The device notices the closed connection on its own time, so the count is polled for about two
  // seconds instead of being read once.
  for (int i = 0; i < 200 && dev.OpenConnections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(dev.OpenConnections(), 0);
}

}  // namespace
