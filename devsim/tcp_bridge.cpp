#include "tcp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"

namespace devsim {

using iap::UniqueFd;

namespace {

constexpr std::size_t kLengthPrefix = 2;
// Larger than any report either side sends (output reports are at most 4096).
constexpr std::size_t kMaxMessage = 0xFFFF;
// A peer that takes nothing for this long is given up rather than stalling
// every other connection on the relay thread.
constexpr int kSendTimeoutMs = 2000;
// A connection that has not sent its token by then is closed: it would
// otherwise keep a descriptor and a device connection for nothing.
constexpr int kTokenWaitMs = 5000;
constexpr std::size_t kTokenBytes = 16;  // 128 bits from the system's random source
constexpr std::uint8_t kClaimTaken = 0;
constexpr std::uint8_t kClaimHeld = 1;

using Clock = std::chrono::steady_clock;

std::system_error SysError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void SetSendTimeout(int fd) {
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The token as hex text, so that it travels in JSON as it is.
std::string RandomToken() {
  std::uint8_t bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SysError("getrandom");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

// Compares all of both, so the time taken says nothing about where they differ.
bool SameToken(const std::uint8_t* sent, std::size_t length, const std::string& token) {
  if (length != token.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < length; ++i)
    differ |= static_cast<unsigned char>(sent[i] ^ static_cast<std::uint8_t>(token[i]));
  return differ == 0;
}

struct Listener {
  UniqueFd fd;
  std::filesystem::path socketPath;
  std::filesystem::path attributePath;  // NAME.json: read to connect, locked to claim
  std::string token;
};

struct Pair {
  UniqueFd tcp;
  UniqueFd device;
  const Listener* listener = nullptr;
  std::vector<std::uint8_t> fromHost;  // stream bytes not yet a whole message
  // Until the token has come, nothing is relayed either way.
  bool authenticated = false;
  Clock::time_point tokenDeadline;
  UniqueFd claim;  // the flock on NAME.json held for the client
};

}  // namespace

struct TcpBridge::Impl {
  std::mutex mutex;
  std::list<Listener> listeners;
  std::list<Pair> pairs;  // relay thread only
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  bool stop = false;
  std::thread thread;

  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }
  void Run();
  void Accept(Listener& l);
  // false: the pair is done.
  bool FromHost(Pair& p);
  bool FromDevice(Pair& p);
  // The first message: the token, then the claim. false: the pair is done.
  bool Authenticate(Pair& p, const std::uint8_t* message, std::size_t size);
};

TcpBridge::TcpBridge() : impl_(std::make_unique<Impl>()) {
  if (!impl_->wake) throw SysError("eventfd");
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

TcpBridge::~TcpBridge() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->Wake();
  impl_->thread.join();
}

void TcpBridge::Serve(DeviceConfig& config, const std::filesystem::path& socketPath) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw SysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the system picks a free port
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw SysError("bind 127.0.0.1");
  if (::listen(fd.get(), 16) != 0) throw SysError("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw SysError("getsockname");
  std::string token = RandomToken();
  config.tcpPort = ntohs(addr.sin_port);
  config.tcpToken = token;
  std::filesystem::path attributePath = socketPath;
  attributePath.replace_extension(".json");
  {
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.push_back(
        Listener{std::move(fd), socketPath, std::move(attributePath), std::move(token)});
  }
  impl_->Wake();
}

void TcpBridge::Impl::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    std::vector<Listener*> polledListeners;
    {
      std::lock_guard lock(mutex);
      if (stop) return;
      for (Listener& l : listeners) {
        fds.push_back({l.fd.get(), POLLIN, 0});
        polledListeners.push_back(&l);
      }
    }
    std::vector<Pair*> polledPairs;
    int timeoutMs = -1;
    const Clock::time_point now = Clock::now();
    for (Pair& p : pairs) {
      fds.push_back({p.tcp.get(), POLLIN, 0});
      // Before the token only a hang-up of the device is looked at.
      fds.push_back({p.device.get(), static_cast<short>(p.authenticated ? POLLIN : 0), 0});
      polledPairs.push_back(&p);
      if (!p.authenticated) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(p.tokenDeadline - now).count();
        const int leftMs = static_cast<int>(std::max<long long>(left, 0));
        timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
      }
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
    }
    std::size_t i = 1;
    // Listeners are only ever added, never removed, while the thread runs,
    // so the pointers taken above stay valid.
    for (Listener* l : polledListeners) {
      if (fds[i++].revents & POLLIN) Accept(*l);
    }
    for (Pair* p : polledPairs) {
      const short hostEvents = fds[i++].revents;
      const short deviceEvents = fds[i++].revents;
      bool alive = true;
      // Reports the device already sent reach the host before a hang-up.
      if (deviceEvents & (POLLIN | POLLHUP | POLLERR)) alive = FromDevice(*p);
      if (alive && (hostEvents & (POLLIN | POLLHUP | POLLERR))) alive = FromHost(*p);
      if (alive && !p->authenticated && Clock::now() >= p->tokenDeadline) alive = false;
      if (!alive) {
        // Closing both ends: the host sees the end of the stream, the device
        // a closed handle.
        p->tcp.reset();
        p->device.reset();
      }
    }
    pairs.remove_if([](const Pair& p) { return !p.tcp; });
  }
}

void TcpBridge::Impl::Accept(Listener& l) {
  for (;;) {
    UniqueFd tcp(::accept4(l.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!tcp) return;  // EAGAIN: no more waiting, or a connection that gave up
    int one = 1;
    ::setsockopt(tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetSendTimeout(tcp.get());

    // The device's own socket: refused or missing (unplugged) means the
    // connection is closed at once, as a handle that cannot be opened.
    const std::string path = l.socketPath.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd device(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!device) continue;
    if (::connect(device.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      continue;
    SetSendTimeout(device.get());
    Pair pair;
    pair.tcp = std::move(tcp);
    pair.device = std::move(device);
    pair.listener = &l;
    pair.tokenDeadline = Clock::now() + std::chrono::milliseconds(kTokenWaitMs);
    pairs.push_back(std::move(pair));
  }
}

bool TcpBridge::Impl::FromHost(Pair& p) {
  std::uint8_t chunk[4096];
  ssize_t n = ::recv(p.tcp.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;  // the host closed its handle
  p.fromHost.insert(p.fromHost.end(), chunk, chunk + n);
  std::size_t used = 0;
  while (p.fromHost.size() - used >= kLengthPrefix) {
    const std::size_t size =
        p.fromHost[used] | (static_cast<std::size_t>(p.fromHost[used + 1]) << 8);
    if (size == 0) return false;  // not a report: the stream is out of step
    if (p.fromHost.size() - used - kLengthPrefix < size) break;
    const std::uint8_t* message = p.fromHost.data() + used + kLengthPrefix;
    if (!p.authenticated) {
      if (!Authenticate(p, message, size)) return false;
    } else if (!SendAll(p.device.get(), message, size)) {
      return false;
    }
    used += kLengthPrefix + size;
  }
  p.fromHost.erase(p.fromHost.begin(), p.fromHost.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

bool TcpBridge::Impl::Authenticate(Pair& p, const std::uint8_t* message, std::size_t size) {
  if (!SameToken(message, size, p.listener->token)) return false;
  // The attribute file of the plug-in now present; unplugged, there is none.
  UniqueFd attributes(
      ::open(p.listener->attributePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!attributes) return false;
  const bool taken = ::flock(attributes.get(), LOCK_EX | LOCK_NB) == 0;
  const std::uint8_t answer[kLengthPrefix + 1] = {1, 0, taken ? kClaimTaken : kClaimHeld};
  if (!SendAll(p.tcp.get(), answer, sizeof answer) || !taken) return false;
  p.claim = std::move(attributes);
  p.authenticated = true;
  return true;
}

bool TcpBridge::Impl::FromDevice(Pair& p) {
  std::uint8_t message[kLengthPrefix + kMaxMessage];
  ssize_t n = ::recv(p.device.get(), message + kLengthPrefix, kMaxMessage, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;  // the device went away
  message[0] = static_cast<std::uint8_t>(n & 0xFF);
  message[1] = static_cast<std::uint8_t>(n >> 8);
  return SendAll(p.tcp.get(), message, kLengthPrefix + static_cast<std::size_t>(n));
}

}  // namespace devsim
