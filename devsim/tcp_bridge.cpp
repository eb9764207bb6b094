#include "tcp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

struct Listener {
  UniqueFd fd;
  std::filesystem::path socketPath;
};

struct Pair {
  UniqueFd tcp;
  UniqueFd device;
  std::vector<std::uint8_t> fromHost;  // stream bytes not yet a whole message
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
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw SysError("bind 127.0.0.1");
  if (::listen(fd.get(), 16) != 0) throw SysError("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw SysError("getsockname");
  config.tcpPort = ntohs(addr.sin_port);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->listeners.push_back(Listener{std::move(fd), socketPath});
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
    for (Pair& p : pairs) {
      fds.push_back({p.tcp.get(), POLLIN, 0});
      fds.push_back({p.device.get(), POLLIN, 0});
      polledPairs.push_back(&p);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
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
    if (::connect(device.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) continue;
    SetSendTimeout(device.get());
    pairs.push_back(Pair{std::move(tcp), std::move(device), {}});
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
    const std::size_t size = p.fromHost[used] | (static_cast<std::size_t>(p.fromHost[used + 1]) << 8);
    if (size == 0) return false;  // not a report: the stream is out of step
    if (p.fromHost.size() - used - kLengthPrefix < size) break;
    if (!SendAll(p.device.get(), p.fromHost.data() + used + kLengthPrefix, size)) return false;
    used += kLengthPrefix + size;
  }
  p.fromHost.erase(p.fromHost.begin(), p.fromHost.begin() + static_cast<std::ptrdiff_t>(used));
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
