/*
 * Plays HID devices over Unix sockets: a plugged device is a listening NAME.sock plus a NAME.json
 * with its attributes. One service thread polls the sockets, passes a received frame through the
 * hook, the faults and the device logic, and queues the reply with a due time; when that comes,
 * the reply is offered to the device's open connections. Other threads change devices under one
 * mutex, and an eventfd wakes the service thread when its poll set or timeout must be rebuilt.
 */
#include "simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "device_logic.h"
#include "posix/unique_fd.h"
#include "private_files.h"

namespace devsim {

using iap::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so a cleanup call must not come between the failure and this one. Plug
// saves errno itself where it has to unlink first.
std::system_error SysError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// The name becomes a file name in the simulator's directory. Without a slash or a leading dot it
// cannot climb out of it: "../x" is refused, "pad-1.a" passes.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

sockaddr_un SocketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // Equal length is refused too, because the copy below includes the terminating NUL.
  if (s.size() >= sizeof(addr.sun_path)) {
    throw std::invalid_argument("socket path too long for AF_UNIX: " + s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// A NAME.sock left behind by a process that died still exists but refuses
// connections; it may be replaced. A live one belongs to someone else.
void ClearStaleSocket(const std::filesystem::path& path) {
  struct stat st {};
  // lstat judges a link itself, not its target. When it fails there is nothing to clear, and a
  // real problem with the path shows up at bind.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    throw std::system_error(EEXIST, std::generic_category(), "not a socket: " + path.string());
  }
  UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!probe) throw SysError("socket");
  const sockaddr_un addr = SocketAddress(path);
  // A connection that is accepted proves a live listener. Otherwise the name is unlinked, because
  // bind fails on a name that exists.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    throw std::system_error(EADDRINUSE, std::generic_category(),
                            "another device listens on " + path.string());
  }
  ::unlink(path.c_str());
}

// The identifiers come as arguments because a restart may have replaced those in the config.
// Optional attributes that are unset are left out of the object, not written as null.
std::string AttributesJson(const DeviceConfig& c, std::uint16_t vid, std::uint16_t pid) {
  nlohmann::json j;
  j["vendor_id"] = vid;
  j["product_id"] = pid;
  j["interface"] = c.interfaceNumber;
  j["input_report_length"] = c.inputReportLength;
  j["output_report_length"] = c.outputReportLength;
  j["caps_readable"] = c.capsReadable;
  if (c.product) j["product"] = *c.product;
  if (c.path) j["path"] = *c.path;
  if (c.port) j["port"] = *c.port;
  if (c.tcpPort) j["tcp_port"] = *c.tcpPort;
  if (c.tcpToken) j["tcp_token"] = *c.tcpToken;
  return j.dump(2) + "\n";
}

// Decides which frames a Busy fault without a command of its own applies to. A frame that does not
// match neither gets the busy answer nor uses up the fault's skip or count.
bool IsAckCommand(std::uint8_t cmd) {
  return (cmd >= kCmdProgram && cmd <= kCmdEnd) || (cmd >= 0xC0 && cmd <= 0xC2) ||
         (cmd >= 0xE0 && cmd <= 0xE6);
}

struct Pending {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

struct Connection {
  UniqueFd fd;
  // Names the connection while the lock is released: the vector may move its elements and the
  // system may reuse a descriptor number, but a serial is not handed out again. Serials start at
  // 1, as 0 stands for the listening socket in Run.
  int serial = 0;
};

// A fault with its progress. Matching frames first use up skipLeft, then countLeft; -1 means no
// limit, and 0 means spent and ready to be erased. With skip 2 and count 1, the first two matching
// frames pass, the third is hit and the fault is gone.
struct ActiveFault {
  Fault fault;
  int skipLeft = 0;
  int countLeft = -1;
};

}  // namespace

// Everything below is guarded by Simulator::Impl::mu.
struct Device::State {
  DeviceConfig config;    // fixed once the device exists
  std::uint16_t vid = 0;  // enumerated as now (a restart may change them)
  std::uint16_t pid = 0;
  std::optional<Clock::time_point> replugAt;  // a restart brings it back then
  Identity identity;                          // what identification and device information answer
  FlashModel model;
  UniqueFd listenFd;
  bool present = false;
  std::vector<Connection> connections;
  // Input reports not yet sent, in the order the device answers. Each goes to
  // every open connection, as the system hands an input report to every open
  // handle of the interface: the device cannot tell who asked.
  std::deque<Pending> out;
  std::vector<ActiveFault> faults;
  // Frames left until the device vanishes. At zero Receive sets vanishPending, and Flush does the
  // unplugging once `out` is empty.
  std::optional<int> vanishCountdown;
  bool vanishPending = false;
  FrameHook hook;
  Counters counters;
  std::deque<LoggedFrame> log;
  // Kept apart from log.size(), which the capacity limits, so WaitForFrames works even with the
  // log switched off.
  std::size_t logged = 0;  // frames since start or ClearLog
};

struct Simulator::Impl {
  std::filesystem::path dir;
  // Held for short stretches: poll and the frame hook run without it, while the frame sink runs
  // with it held.
  mutable std::mutex mu;
  mutable std::condition_variable frameArrived;
  std::vector<std::unique_ptr<Device>> devices;
  UniqueFd wakeFd;
  // Atomic because Run tests it without holding `mu`.
  std::atomic<bool> stop{false};
  std::thread thread;
  FrameSink sink;
  // The conversion of -1 gives the largest size_t, so the log is in effect unlimited until
  // SetLogCapacity is called.
  std::size_t logCapacity = static_cast<std::size_t>(-1);
  int nextConnection = 1;
  // The fixed seed makes random garbage replies repeat from run to run, given the same order of
  // draws.
  std::mt19937 rng{0x1A9u};

  // Several wakes before the next read merge into one. The result can be ignored: a write that
  // would block means the counter is already nonzero, so poll returns anyway.
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd.get(), &one, sizeof(one));
  }

  void Run();
  void Plug(Device::State& s);
  void Unplug(Device::State& s);
  void Accept(Device::State& s);
  void Receive(Device& dev, int serial);
  void Handle(Device& dev, std::vector<std::uint8_t> message);
  void Flush(Device::State& s, Clock::time_point now);
  std::optional<Clock::time_point> EarliestDue() const;
  Connection* FindConnection(Device::State& s, int serial);
  void CloseConnection(Device::State& s, int serial);
  void Queue(Device::State& s, std::vector<std::uint8_t> reply, int delayMs);
  void CutReply(Device::State& s, std::uint8_t cmd, std::vector<std::uint8_t>& reply);
  std::vector<std::uint8_t> MakeGarbage(GarbageKind kind, std::vector<std::uint8_t> reply);
};

// ---------------------------------------------------------------------------
// Free helpers

void SetChipType(DeviceConfig& config, std::uint8_t chip) {
  for (auto& record : config.info) record.chipCode[0] = chip;
}

// Uses the configured identifiers, so the path stays the same when a restart changes the
// enumerated ones. A device named "pad" with 0x1234, 0x00ab and interface 1 gives
// "vhid:pad&vid_1234&pid_00ab&mi_01".
std::string InterfacePath(const DeviceConfig& config) {
  if (config.path) return *config.path;
  char text[160];
  std::snprintf(text, sizeof(text), "vhid:%s&vid_%04x&pid_%04x&mi_%02d", config.name.c_str(),
                config.vendorId, config.productId, config.interfaceNumber);
  return text;
}

// ---------------------------------------------------------------------------
// Simulator

Simulator::Simulator(std::filesystem::path dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  std::filesystem::create_directories(impl_->dir);
  impl_->wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl_->wakeFd) throw SysError("eventfd");
  // Started last, because Run uses wakeFd at once, and a throw above must not leave a running
  // thread behind.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

Simulator::~Simulator() {
  // The order matters: without the wake the thread could sleep in poll with no timeout, and
  // joining with `mu` held would deadlock, as Run takes it. With the thread gone, unplugging
  // removes the sockets and attribute files.
  impl_->stop = true;
  impl_->Wake();
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  for (auto& dev : impl_->devices) impl_->Unplug(*dev->state_);
}

const std::filesystem::path& Simulator::Dir() const { return impl_->dir; }

Device& Simulator::AddDevice(const DeviceConfig& config) {
  return AddDevice(config, InitialFlash{});
}

// The arguments are checked before anything is created. Devices are held by pointer and stay in
// the list until the simulator is destroyed, so the returned reference and the pointers in Run's
// watch list survive later additions.
Device& Simulator::AddDevice(const DeviceConfig& config, const InitialFlash& flash) {
  if (!ValidName(config.name))
    throw std::invalid_argument("bad device name: '" + config.name + "'");
  if (config.inputReportLength == 0 || config.outputReportLength == 0) {
    throw std::invalid_argument("report lengths must be positive");
  }
  if (config.interfaceNumber < 0 || config.interfaceNumber > 99) {
    throw std::invalid_argument("interface number must be 0..99");
  }
  if (config.flashSize == 0 || config.flashSize > 0x1000000) {
    throw std::invalid_argument("flash size must be 1 byte .. 16 MiB");
  }
  for (const auto& bytes : flash) {
    if (bytes.size() > config.flashSize)
      throw std::invalid_argument("initial flash longer than the flash");
  }
  std::lock_guard lock(impl_->mu);
  for (const auto& dev : impl_->devices) {
    if (dev->state_->config.name == config.name) {
      throw std::invalid_argument("duplicate device name: " + config.name);
    }
  }
  auto dev = std::make_unique<Device>(Device::Key{}, *this, config);
  // Selectors count from 1 and the array from 0, so selector 3 takes flash[2]. An empty image
  // leaves that part as the model created it.
  for (int selector = 1; selector <= 3; ++selector) {
    const auto& bytes = flash[static_cast<std::size_t>(selector - 1)];
    if (!bytes.empty()) dev->state_->model.Write(selector, 0, bytes);
  }
  // Plugged before it joins the list: if this throws, the new device is discarded and its name
  // stays free.
  impl_->Plug(*dev->state_);
  impl_->devices.push_back(std::move(dev));
  impl_->Wake();
  return *impl_->devices.back();
}

Device* Simulator::Find(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  for (auto& dev : impl_->devices) {
    if (dev->state_->config.name == name) return dev.get();
  }
  return nullptr;
}

// The sink is called from the service thread with `mu` held, so it must not call back into methods
// that take the lock; that would deadlock.
void Simulator::SetFrameSink(FrameSink sink) {
  std::lock_guard lock(impl_->mu);
  impl_->sink = std::move(sink);
}

// Drops the oldest frames at once when the log is already longer. A capacity of 0 turns logging
// off, while counters and sink go on.
void Simulator::SetLogCapacity(std::size_t frames) {
  std::lock_guard lock(impl_->mu);
  impl_->logCapacity = frames;
  for (auto& dev : impl_->devices) {
    auto& log = dev->state_->log;
    while (log.size() > frames) log.pop_front();
  }
}

// ---------------------------------------------------------------------------
// Plugging

void Simulator::Impl::Plug(Device::State& s) {
  // Plugging a present device changes nothing. Below, the state is altered after the last step
  // that can throw, so a failed Plug leaves the device unplugged; failures after bind also remove
  // the socket file.
  if (s.present) return;
  const std::filesystem::path sockPath = dir / (s.config.name + ".sock");
  const std::filesystem::path jsonPath = dir / (s.config.name + ".json");
  const sockaddr_un addr = SocketAddress(sockPath);
  ClearStaleSocket(sockPath);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw SysError("socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw SysError("bind " + sockPath.string());
  }
  if (::listen(fd.get(), 16) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(sockPath.c_str());
    throw std::system_error(err, std::generic_category(), "listen " + sockPath.string());
  }
  // The attributes appear only once the socket listens: a host that sees
  // NAME.json can connect at once.
  try {
    ReplaceFile(jsonPath, AttributesJson(s.config, s.vid, s.pid));
  } catch (...) {
    ::unlink(sockPath.c_str());
    throw;
  }
  s.listenFd = std::move(fd);
  s.present = true;
  s.vanishPending = false;
}

// Leaves replugAt alone: Device::Unplug clears it beforehand, and a restart sets it afterwards.
void Simulator::Impl::Unplug(Device::State& s) {
  s.vanishPending = false;
  s.vanishCountdown.reset();
  // The vanish state above is dropped even for an absent device, so an old countdown cannot strike
  // after the next Plug.
  if (!s.present) return;
  // The files go first: a host that sees its link break must not find the
  // device in the directory any more.
  ::unlink((dir / (s.config.name + ".json")).c_str());
  ::unlink((dir / (s.config.name + ".sock")).c_str());
  // Clearing closes the connections' descriptors, and unsent replies are lost. Flash contents,
  // faults and counters stay for the next Plug.
  s.connections.clear();
  s.out.clear();
  s.listenFd.reset();
  s.present = false;
}

// ---------------------------------------------------------------------------
// Service thread

void Simulator::Impl::Run() {
  struct Watch {
    Device* dev;
    int serial;  // 0: the listening socket
  };
  std::vector<pollfd> fds;
  std::vector<Watch> watches;
  while (!stop) {
    int timeoutMs = -1;
    fds.clear();
    watches.clear();
    fds.push_back({wakeFd.get(), POLLIN, 0});
    watches.push_back({nullptr, 0});
    {
      std::lock_guard lock(mu);
      for (auto& dev : devices) {
        auto& s = *dev->state_;
        if (!s.present) continue;
        fds.push_back({s.listenFd.get(), POLLIN, 0});
        watches.push_back({dev.get(), 0});
        for (auto& c : s.connections) {
          fds.push_back({c.fd.get(), POLLIN, 0});
          watches.push_back({dev.get(), c.serial});
        }
      }
      if (auto due = EarliestDue()) {
        // Rounded up, because a timeout cut short would wake before the reply is due and spin.
        // With 1.2 ms left poll waits 2 ms; an overdue entry gives 0; with nothing due the timeout
        // stays -1 and poll waits for an event.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
        timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted poll is no failure. The event loop below is skipped as n is negative, but due
    // replies still go out.
    if (n < 0 && errno != EINTR) break;
    if (stop) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t value;
      // Resets the eventfd to zero; left unread, it would make the next poll return at once.
      [[maybe_unused]] ssize_t r = ::read(wakeFd.get(), &value, sizeof(value));
    }
    for (std::size_t i = 1; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Device& dev = *watches[i].dev;
      if (watches[i].serial == 0) {
        std::lock_guard lock(mu);
        // The device may have been unplugged (and even plugged again, with a
        // new descriptor) since the poll set was built.
        if (dev.state_->present && dev.state_->listenFd.get() == fds[i].fd) Accept(*dev.state_);
      } else {
        // Needs no check here: Receive looks the serial up under the lock and returns if the
        // connection is gone.
        Receive(dev, watches[i].serial);
      }
    }
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    // Runs after a timeout too, which is how delayed replies leave, and it carries out a pending
    // vanish.
    for (auto& dev : devices) Flush(*dev->state_, now);
    for (auto& dev : devices) {
      auto& s = *dev->state_;
      if (!s.replugAt || *s.replugAt > now) continue;
      // Cleared before the attempt. A past time left here would turn the poll timeout to 0 and
      // repeat a failing Plug without pause.
      s.replugAt.reset();
      try {
        Plug(s);
      } catch (const std::exception&) {
        // Its files cannot be made again: it stays unplugged, as a device
        // that fails to come back from a reset would.
      }
    }
  }
}

// Takes in the whole backlog: the listening socket is non-blocking, so accept4 fails once nobody
// is waiting, and that ends the loop.
void Simulator::Impl::Accept(Device::State& s) {
  for (;;) {
    UniqueFd fd(::accept4(s.listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    Connection c;
    c.fd = std::move(fd);
    c.serial = nextConnection++;
    s.connections.push_back(std::move(c));
    s.counters.connections++;
  }
}

// The pointer holds until `connections` changes or the lock is released. Null means the connection
// has been closed.
Connection* Simulator::Impl::FindConnection(Device::State& s, int serial) {
  for (auto& c : s.connections) {
    if (c.serial == serial) return &c;
  }
  return nullptr;
}

void Simulator::Impl::CloseConnection(Device::State& s, int serial) {
  std::erase_if(s.connections, [serial](const Connection& c) { return c.serial == serial; });
}

// Handles one frame per round in two locked stretches with the hook between them. The first reads,
// counts and logs the frame; the second looks the connection up again and has the frame answered.
void Simulator::Impl::Receive(Device& dev, int serial) {
  // Take at most a few messages per wake so one busy host cannot starve the
  // other connections.
  for (int round = 0; round < 8; ++round) {
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one frame. A message beyond 512
    // bytes would lose its tail.
    std::vector<std::uint8_t> message(512);
    FrameHook hook;
    {
      std::lock_guard lock(mu);
      auto& s = *dev.state_;
      Connection* c = FindConnection(s, serial);
      if (c == nullptr) return;
      const ssize_t got = ::recv(c->fd.get(), message.data(), message.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (got <= 0) {  // the host closed its handle (or the link broke)
        CloseConnection(s, serial);
        return;
      }
      message.resize(static_cast<std::size_t>(got));
      LoggedFrame frame{Clock::now(), serial, message};
      s.counters.frames++;
      // The command is the second byte. A one-byte message still counts as a frame, but under no
      // command.
      if (message.size() > 1) s.counters.byCommand[message[1]]++;
      s.logged++;
      if (sink) sink(s.config.name, frame);
      if (logCapacity > 0) {
        // With a capacity of 3, the fourth frame pushes out the first.
        if (s.log.size() >= logCapacity) s.log.pop_front();
        s.log.push_back(std::move(frame));
      }
      frameArrived.notify_all();
      // Copied, so that SetHook or ClearFaults can replace the stored hook while this call is
      // still running.
      hook = s.hook;
    }
    // The hook may call the device's accessors, which take the lock.
    std::optional<HookAction> action;
    if (hook) action = hook(message);
    std::lock_guard lock(mu);
    auto& s = *dev.state_;
    // The hook, or another thread, may have unplugged the device while the lock was free; the
    // frame then goes unanswered.
    if (FindConnection(s, serial) == nullptr) return;
    // An action other than Default replaces the normal handling: no fault is used up, the flash
    // model is not touched, and a Reply goes out without being cut to the input report length.
    if (action && action->kind != HookAction::Kind::Default) {
      switch (action->kind) {
        case HookAction::Kind::Reply: Queue(s, action->reply, action->delayMs); break;
        case HookAction::Kind::Silent: break;
        case HookAction::Kind::Vanish: Unplug(s); return;
        case HookAction::Kind::Restart:
          Unplug(s);
          // Set after the unplugging, so that the attribute file written by the later Plug carries
          // the new identifiers. Run's timeout follows replugAt.
          s.vid = action->restartVid;
          s.pid = action->restartPid;
          s.replugAt = Clock::now() + std::chrono::milliseconds(std::max(0, action->delayMs));
          return;
        case HookAction::Kind::Default: break;
      }
    } else {
      Handle(dev, std::move(message));
    }
    // Counted after the frame was handled, so the last frame still gets its answer: with
    // VanishAfter(2) both frames are served and then the device goes.
    if (s.vanishCountdown && --*s.vanishCountdown <= 0) {
      s.vanishCountdown.reset();
      s.vanishPending = true;
    }
    if (s.vanishPending) return;  // Flush unplugs once the last reply is out
  }
}

// Keeps `out` sorted by due time, so Flush and EarliestDue can rely on its front. A reply queued
// at 0 ms with a delay of 100 is due at 100; one queued at 10 ms without delay is raised from 10
// to 100. Negative delays count as 0.
void Simulator::Impl::Queue(Device::State& s, std::vector<std::uint8_t> reply, int delayMs) {
  auto due = Clock::now() + std::chrono::milliseconds(std::max(0, delayMs));
  // A device answers in order: a late reply holds back the ones after it.
  if (!s.out.empty()) due = std::max(due, s.out.back().due);
  s.out.push_back({due, std::move(reply)});
}

void Simulator::Impl::Handle(Device& dev, std::vector<std::uint8_t> message) {
  auto& s = *dev.state_;
  const std::uint8_t cmd = message.size() > 1 ? message[1] : 0;

  // Advance every fault that matches this frame; the first active content
  // fault decides the reply, the first active Late fault its timing.
  const ActiveFault* content = nullptr;
  int delayMs = 0;
  bool delayed = false;
  // Holds a copy of the chosen fault, because the erase below may remove the original from
  // s.faults. It receives one entry at most, so `content` stays valid.
  std::vector<ActiveFault> matched;
  for (auto& f : s.faults) {
    if (f.fault.kind == Fault::Kind::ShortReply) continue;  // judged on the reply (CutReply)
    // A fault with a command matches that command. Without one, Busy matches the commands
    // IsAckCommand accepts, and the other kinds match any frame.
    const bool matches = f.fault.command                     ? *f.fault.command == cmd
                         : f.fault.kind == Fault::Kind::Busy ? IsAckCommand(cmd)
                                                             : true;
    if (!matches) continue;
    if (f.skipLeft > 0) {
      f.skipLeft--;
      continue;
    }
    if (f.countLeft == 0) continue;
    // Spent even when an earlier fault already decides the reply: two Refuse faults of count 1 on
    // the same command are both used up by one frame.
    if (f.countLeft > 0) f.countLeft--;
    if (f.fault.kind == Fault::Kind::Late) {
      if (!delayed) {
        delayed = true;
        delayMs = f.fault.delayMs;
      }
    } else if (content == nullptr) {
      matched.push_back(f);
      content = &matched.back();
    }
  }
  std::erase_if(s.faults, [](const ActiveFault& f) { return f.countLeft == 0; });

  if (content != nullptr) {
    // Busy, Refuse and Silent end here without reaching Execute, so the flash model keeps its
    // state. Garbage goes on, because it needs the real reply first.
    switch (content->fault.kind) {
      case Fault::Kind::Busy:
      case Fault::Kind::Refuse: {
        const bool busy = content->fault.kind == Fault::Kind::Busy;
        (busy ? s.counters.busy : s.counters.refused)++;
        auto bytes =
            Truncate(MakeAck(busy ? kStatusBusy : kStatusRefused), s.config.inputReportLength);
        CutReply(s, cmd, bytes);
        Queue(s, std::move(bytes), delayMs);
        return;
      }
      case Fault::Kind::Silent: return;
      case Fault::Kind::Garbage:
      case Fault::Kind::Late:
      case Fault::Kind::ShortReply: break;
    }
  }

  // Execute runs before the garbage is made, so the device carries out the command even when the
  // host gets a senseless answer. A Late fault likewise delays the reply, not the execution.
  DeviceReply reply = Execute(s.model, s.identity, s.config.outputReportLength, message);
  if (reply.refused) s.counters.refused++;
  if (reply.verifyMismatch) s.counters.verifyMismatches++;
  std::vector<std::uint8_t> bytes = std::move(reply.bytes);
  if (content != nullptr && content->fault.kind == Fault::Kind::Garbage) {
    bytes = MakeGarbage(content->fault.garbage, std::move(bytes));
  }
  bytes = Truncate(std::move(bytes), s.config.inputReportLength);
  CutReply(s, cmd, bytes);
  Queue(s, std::move(bytes), delayMs);
}

// Shortens a finished reply. The first ShortReply fault that matches and has no skips left makes
// the cut and ends the search, so later ones keep their counts, unlike the faults in Handle.
void Simulator::Impl::CutReply(Device::State& s, std::uint8_t cmd,
                               std::vector<std::uint8_t>& reply) {
  for (auto& f : s.faults) {
    if (f.fault.kind != Fault::Kind::ShortReply) continue;
    if (f.fault.command && *f.fault.command != cmd) continue;
    // A fault with a status fits just acknowledgements, whose marker is byte 1 and whose status is
    // byte 3. A reply too short to hold a status does not match and uses up nothing.
    if (f.fault.status &&
        !(reply.size() > 3 && reply[1] == kReplyAck && reply[3] == *f.fault.status)) {
      continue;
    }
    if (f.skipLeft > 0) {
      f.skipLeft--;
      continue;
    }
    if (f.countLeft == 0) continue;
    if (f.countLeft > 0) f.countLeft--;
    // Can shorten but not pad: length 10 cuts a 64-byte reply to 10 bytes and leaves a 2-byte one
    // alone.
    if (reply.size() > f.fault.replyLength) reply.resize(f.fault.replyLength);
    break;
  }
  std::erase_if(s.faults, [](const ActiveFault& f) { return f.countLeft == 0; });
}

// Starts from the genuine reply, so WrongMarker keeps the other bytes and Short keeps the marker.
// RandomBytes ignores it and redraws byte 1 until it is none of the three markers in use, so the
// result cannot pass for a real reply by chance.
std::vector<std::uint8_t> Simulator::Impl::MakeGarbage(GarbageKind kind,
                                                       std::vector<std::uint8_t> reply) {
  auto usedMarker = [](std::uint8_t m) {
    return m == kReplyAck || m == kReplyInfo || m == kReplyIdentify;
  };
  switch (kind) {
    case GarbageKind::WrongMarker:
      if (reply.size() > 1) reply[1] = 0x55;
      return reply;
    case GarbageKind::RandomBytes: {
      std::vector<std::uint8_t> bytes(kReportLength);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      while (usedMarker(bytes[1])) bytes[1] = static_cast<std::uint8_t>(rng());
      return bytes;
    }
    case GarbageKind::Short: return {0x00, reply.size() > 1 ? reply[1] : kReplyAck};
  }
  return reply;
}

void Simulator::Impl::Flush(Device::State& s, Clock::time_point now) {
  while (!s.out.empty() && s.out.front().due <= now) {
    const auto& bytes = s.out.front().bytes;
    for (std::size_t i = 0; i < s.connections.size();) {
      // MSG_NOSIGNAL turns a closed peer into an error; otherwise SIGPIPE could end the process.
      const ssize_t sent = ::send(s.connections[i].fd.get(), bytes.data(), bytes.size(),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      // A host that does not read its input loses the newest report, like a
      // full HID input queue (EAGAIN); any other error is a broken link.
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The erase moves the next connection to index i, so i stays as it is.
        s.connections.erase(s.connections.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
    // Counts a reply once, however many connections were open, even none.
    s.counters.replies++;
    s.out.pop_front();
  }
  // Waits for delayed replies as well. The device then stays away until it is plugged again.
  if (s.vanishPending && s.out.empty()) Unplug(s);
}

// Needs `mu` held by the caller. The result covers both waiting replies and restarts, so Run wakes
// for whichever comes first; no value means there is nothing to wait for.
std::optional<Clock::time_point> Simulator::Impl::EarliestDue() const {
  std::optional<Clock::time_point> best;
  for (const auto& dev : devices) {
    const auto& out = dev->state_->out;
    if (!out.empty() && (!best || out.front().due < *best)) best = out.front().due;
    const auto& replug = dev->state_->replugAt;
    if (replug && (!best || *replug < *best)) best = *replug;
  }
  return best;
}

// ---------------------------------------------------------------------------
// Device

Device::Device(Key, Simulator& owner, DeviceConfig config)
    : owner_(owner), state_(std::make_unique<State>()) {
  state_->model = FlashModel(config.flashSize);
  state_->identity = {config.identValue, config.info};
  state_->vid = config.vendorId;
  state_->pid = config.productId;
  // Moved last, because the lines above still read from `config`.
  state_->config = std::move(config);
}

Device::~Device() = default;

const DeviceConfig& Device::Config() const { return state_->config; }  // immutable after creation

// Takes no lock, as the directory and the name do not change after creation.
std::filesystem::path Device::SocketPath() const {
  return owner_.impl_->dir / (state_->config.name + ".sock");
}

std::filesystem::path Device::JsonPath() const {
  return owner_.impl_->dir / (state_->config.name + ".json");
}

std::pair<std::uint16_t, std::uint16_t> Device::Identifiers() const {
  std::lock_guard lock(owner_.impl_->mu);
  return {state_->vid, state_->pid};
}

bool Device::Present() const {
  std::lock_guard lock(owner_.impl_->mu);
  return state_->present;
}

void Device::Unplug() {
  std::lock_guard lock(owner_.impl_->mu);
  state_->replugAt.reset();  // pulled for good, also in the middle of a restart
  owner_.impl_->Unplug(*state_);
  // The service thread may be polling the descriptors just closed; the wake makes it rebuild its
  // set.
  owner_.impl_->Wake();
}

// Ends a pending restart early, yet with the identifiers that restart chose. If the socket or
// attribute file cannot be made, the exception reaches the caller.
void Device::Plug() {
  std::lock_guard lock(owner_.impl_->mu);
  state_->replugAt.reset();
  owner_.impl_->Plug(*state_);
  owner_.impl_->Wake();
}

// Faults are tried in the order they were added. Negative skips become 0 and a negative count
// means no limit, while a count of 0 makes a fault that does not fire and is erased with the next
// frame handled.
void Device::AddFault(const Fault& fault) {
  std::lock_guard lock(owner_.impl_->mu);
  state_->faults.push_back({fault, std::max(0, fault.skip), fault.count < 0 ? -1 : fault.count});
}

void Device::BusyNext(int count, std::optional<std::uint8_t> command) {
  Fault f;
  f.kind = Fault::Kind::Busy;
  f.command = command;
  f.count = count;
  AddFault(f);
}

void Device::Refuse(std::uint8_t command, int count) {
  Fault f;
  f.kind = Fault::Kind::Refuse;
  f.command = command;
  f.count = count;
  AddFault(f);
}

// Counts matching frames from now: k = 3 gives skip 2 and count 1, so the third is refused. With k
// of 1 or less it is the next one.
void Device::RefuseNth(std::uint8_t command, int k) {
  Fault f;
  f.kind = Fault::Kind::Refuse;
  f.command = command;
  f.skip = std::max(0, k - 1);
  f.count = 1;
  AddFault(f);
}

void Device::Silence(std::uint8_t command, int count) {
  Fault f;
  f.kind = Fault::Kind::Silent;
  f.command = command;
  f.count = count;
  AddFault(f);
}

// Can act together with another fault on the same frame, for example a busy answer that also comes
// late. Replies queued behind it wait too.
void Device::ReplyLate(int delayMs, std::optional<std::uint8_t> command, int count) {
  Fault f;
  f.kind = Fault::Kind::Late;
  f.command = command;
  f.count = count;
  f.delayMs = delayMs;
  AddFault(f);
}

void Device::Garbage(GarbageKind kind, int count, std::optional<std::uint8_t> command) {
  Fault f;
  f.kind = Fault::Kind::Garbage;
  f.command = command;
  f.count = count;
  f.garbage = kind;
  AddFault(f);
}

void Device::ShortReply(std::uint8_t command, std::size_t length,
                        std::optional<std::uint8_t> status, int count) {
  // An empty message would read as the end of the link, not as a reply.
  if (length == 0 || length >= kReportLength)
    throw std::invalid_argument("a short reply is 1..64 bytes");
  Fault f;
  f.kind = Fault::Kind::ShortReply;
  f.command = command;
  f.count = count;
  f.replyLength = length;
  f.status = status;
  AddFault(f);
}

// Zero or less unplugs at once and drops unsent replies, while a countdown lets them out first. A
// new countdown replaces the one still running.
void Device::VanishAfter(int frames) {
  std::lock_guard lock(owner_.impl_->mu);
  if (frames <= 0) {
    owner_.impl_->Unplug(*state_);
  } else {
    state_->vanishCountdown = frames;
  }
  owner_.impl_->Wake();
}

// The hook runs on the service thread without the lock, so it may use the device's methods. One
// already running finishes with its old copy after this returns.
void Device::SetHook(FrameHook hook) {
  std::lock_guard lock(owner_.impl_->mu);
  state_->hook = std::move(hook);
}

// Leaves queued replies alone, as well as a vanish whose countdown has already run out.
void Device::ClearFaults() {
  std::lock_guard lock(owner_.impl_->mu);
  state_->faults.clear();
  state_->vanishCountdown.reset();
  state_->hook = nullptr;
}

std::vector<std::uint8_t> Device::Flash(int selector) const {
  std::lock_guard lock(owner_.impl_->mu);
  return state_->model.Flash(selector);
}

// Changes the model directly: no frame is logged, no fault is used up and no reply is sent.
void Device::WriteFlash(int selector, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(owner_.impl_->mu);
  state_->model.Write(selector, offset, bytes);
}

int Device::Target() const {
  std::lock_guard lock(owner_.impl_->mu);
  return state_->model.target;
}

void Device::SetIdentValue(std::uint8_t value) {
  std::lock_guard lock(owner_.impl_->mu);
  state_->identity.identValue = value;
}

void Device::SetInfo(int selector, const InfoRecord& record) {
  if (selector < 1 || selector > 3) throw std::out_of_range("selector must be 1..3");
  std::lock_guard lock(owner_.impl_->mu);
  state_->identity.info[static_cast<std::size_t>(selector - 1)] = record;
}

Counters Device::GetCounters() const {
  std::lock_guard lock(owner_.impl_->mu);
  return state_->counters;
}

// A copy, oldest frame first, so it stays usable while the service thread goes on logging. It may
// hold fewer frames than were received.
std::vector<LoggedFrame> Device::FrameLog() const {
  std::lock_guard lock(owner_.impl_->mu);
  return {state_->log.begin(), state_->log.end()};
}

void Device::ClearLog() {
  std::lock_guard lock(owner_.impl_->mu);
  state_->log.clear();
  // Resets the number WaitForFrames compares with, so a later wait counts from here.
  state_->logged = 0;
}

// `count` is the total since the start or the last ClearLog, not further frames, so it may be met
// at once. False means the timeout passed. Waiting releases the lock, letting the service thread
// log; a hook, which runs on that thread, would hold up the very frames it waits for.
bool Device::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(owner_.impl_->mu);
  return owner_.impl_->frameArrived.wait_for(lock, timeout,
                                             [&] { return state_->logged >= count; });
}

int Device::OpenConnections() const {
  std::lock_guard lock(owner_.impl_->mu);
  return static_cast<int>(state_->connections.size());
}

}  // namespace devsim
