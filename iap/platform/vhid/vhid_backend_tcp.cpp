// The virtual bus for Windows programs: the same directory and attribute
// files, with each interface reached over TCP on 127.0.0.1:tcp_port (Winsock).
//
// Framing on the stream: every report, in either direction, is one message of
// a 2-byte little-endian length followed by that many bytes (1 to 65535).
// The host sends exactly the output report length; the device sends at most
// the input report length. A length of 0 is a broken stream.
//
// When NAME.json carries a tcp_token, the link's claim is the simulator's to
// give: the claim sends the token as the first message and the answer (one
// message of one byte) says whether the device's own claim, the lock that
// Linux programs take, is now this link's (0) or another link's (1).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/port_hold_name.h"
#include "common/wide_file_name.h"
#include "vhid_backend.h"
#include "vhid_scan.h"

namespace iap {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLengthPrefix = 2;
constexpr std::size_t kMaxMessage = 0xFFFF;
// The simulator answers a token at once; the bound only keeps a stuck peer
// from holding the search.
constexpr int kClaimAnswerMs = 2000;
constexpr std::uint8_t kClaimTaken = 0;
constexpr std::uint8_t kClaimHeld = 1;

// Winsock is started once for the process and left running: the library has
// no point at which every caller is known to be done with it.
bool StartWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

struct SocketCloser {
  using pointer = SOCKET;
  void operator()(SOCKET s) const {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};
// unique_ptr needs a null value for its pointer type; INVALID_SOCKET is not 0.
struct UniqueSocket {
  SOCKET s = INVALID_SOCKET;
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET value) : s(value) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  UniqueSocket(UniqueSocket&& other) noexcept : s(std::exchange(other.s, INVALID_SOCKET)) {}
  ~UniqueSocket() { SocketCloser{}(s); }
};

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The file whose byte-range lock is a link's exclusive claim: NAME.lock
// beside the attribute file. Opening it claims nothing yet; the lock is taken
// by ClaimExclusive and held by the open handle, so that it ends with the link
// or the process. Two programs never talk to one device at once.
UniqueHandle OpenClaimFile(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path lockPath = dir / WideFileName(name + ".lock");
  UniqueHandle file(::CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return nullptr;
  return file;
}

// The hold on the device at one port: a byte-range lock on the port's lock
// file in the bus directory, like a link's claim, kept by the open handle.
class FilePortHold final : public PortHold {
 public:
  explicit FilePortHold(UniqueHandle file) : file_(std::move(file)) {}

 private:
  UniqueHandle file_;
};

UniqueHandle OpenPortHoldFile(const std::filesystem::path& dir, const std::string& port,
                              DWORD disposition) {
  const std::filesystem::path lockPath = dir / WideFileName(PortHoldFileName(port));
  UniqueHandle file(::CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return nullptr;
  return file;
}

// Waits until the socket is readable (or writable) or the deadline passes:
// 1 ready, 0 time-out, -1 the wait itself failed.
int WaitSocket(SOCKET s, bool forWrite, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  left = std::max<long long>(left, 0);
  WSAPOLLFD pfd{};
  pfd.fd = s;
  pfd.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int rc = ::WSAPoll(&pfd, 1, static_cast<INT>(left));
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  if (pfd.revents & POLLNVAL) return -1;
  return 1;
}

class TcpVhidDevice final : public HidDevice {
 public:
  TcpVhidDevice(UniqueSocket socket, UniqueHandle claim, VhidInterface attrs)
      : socket_(std::move(socket)), claim_(std::move(claim)), attrs_(std::move(attrs)) {}

  // A byte-range lock on NAME.lock, taken without waiting. The system does
  // not say who holds a byte-range lock, so holderPid stays 0.
  Claim ClaimExclusive(long& holderPid) override {
    holderPid = 0;
    if (claimed_) return Claim::Taken;
    OVERLAPPED at{};
    if (!::LockFileEx(claim_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
      const DWORD error = ::GetLastError();
      return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Claim::Held
                                                                        : Claim::Unavailable;
    }
    const Claim device = attrs_.tcpToken.empty() ? Claim::Taken : ClaimFromTheDevice();
    if (device != Claim::Taken) {
      OVERLAPPED unlockAt{};
      ::UnlockFileEx(claim_.get(), 0, 1, 0, &unlockAt);
      return device;
    }
    claimed_ = true;
    return Claim::Taken;
  }

  bool GetAttributes(std::uint16_t& vid, std::uint16_t& pid) override {
    vid = attrs_.vid;
    pid = attrs_.pid;
    return true;
  }

  bool GetCaps(std::uint32_t& inputLength, std::uint32_t& outputLength) override {
    if (!attrs_.capsReadable) return false;
    inputLength = attrs_.inputLength;
    outputLength = attrs_.outputLength;
    return true;
  }

  // The whole message goes out or the link is given up: a message cut short
  // would leave the device reading the next report from its middle.
  IoStatus Write(const std::uint8_t* data, std::size_t length, int timeoutMs) override {
    if (broken_) return IoStatus::Failed;
    if (length == 0 || length > kMaxMessage) return IoStatus::Failed;
    std::vector<std::uint8_t> message(kLengthPrefix + length);
    message[0] = static_cast<std::uint8_t>(length & 0xFF);
    message[1] = static_cast<std::uint8_t>(length >> 8);
    std::memcpy(message.data() + kLengthPrefix, data, length);

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < message.size()) {
      int rc = ::send(socket_.s, reinterpret_cast<const char*>(message.data() + sent),
                      static_cast<int>(message.size() - sent), 0);
      if (rc > 0) {
        sent += static_cast<std::size_t>(rc);
        continue;
      }
      if (rc == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        int ready = WaitSocket(socket_.s, true, deadline);
        if (ready > 0) continue;
        if (sent == 0) return ready == 0 ? IoStatus::Timeout : IoStatus::WaitFailed;
      }
      broken_ = true;
      return IoStatus::Failed;
    }
    return IoStatus::Ok;
  }

  // Takes one whole message. Bytes of a message that has not fully arrived
  // stay buffered, so a time-out loses nothing and a later reply is still
  // there for the next read. Complete messages are handed out before an end
  // of stream is reported.
  IoStatus Read(std::uint8_t* data, std::size_t length, int timeoutMs,
                std::size_t& received) override {
    received = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (TakeMessage(data, length, received)) return IoStatus::Ok;
      if (broken_) return IoStatus::Failed;
      std::uint8_t chunk[512];
      int rc = ::recv(socket_.s, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
      if (rc > 0) {
        pending_.insert(pending_.end(), chunk, chunk + rc);
        continue;
      }
      if (rc == 0) {  // end of stream: the device closed its end
        broken_ = true;
        continue;
      }
      if (::WSAGetLastError() != WSAEWOULDBLOCK) {
        broken_ = true;
        continue;
      }
      int ready = WaitSocket(socket_.s, false, deadline);
      if (ready == 0) return IoStatus::Timeout;
      if (ready < 0) return IoStatus::WaitFailed;
    }
  }

 private:
  // The token first, then the simulator's answer. A refused token ends the
  // stream without an answer: the link then cannot be claimed at all.
  Claim ClaimFromTheDevice() {
    const std::string& token = attrs_.tcpToken;
    if (Write(reinterpret_cast<const std::uint8_t*>(token.data()), token.size(), kClaimAnswerMs) !=
        IoStatus::Ok)
      return Claim::Unavailable;
    std::uint8_t answer = 0xFF;
    std::size_t received = 0;
    if (Read(&answer, 1, kClaimAnswerMs, received) != IoStatus::Ok || received < 1)
      return Claim::Unavailable;
    if (answer == kClaimTaken) return Claim::Taken;
    broken_ = true;  // the simulator ends the connection after refusing
    return answer == kClaimHeld ? Claim::Held : Claim::Unavailable;
  }

  bool TakeMessage(std::uint8_t* data, std::size_t length, std::size_t& received) {
    if (pending_.size() < kLengthPrefix) return false;
    const std::size_t size = pending_[0] | (static_cast<std::size_t>(pending_[1]) << 8);
    if (size == 0) {
      broken_ = true;
      pending_.clear();
      return false;
    }
    if (pending_.size() < kLengthPrefix + size) return false;
    // A longer message than the caller's buffer is cut, as a datagram would be.
    received = std::min(size, length);
    std::memcpy(data, pending_.data() + kLengthPrefix, received);
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(kLengthPrefix + size));
    return true;
  }

  UniqueSocket socket_;
  UniqueHandle claim_;
  VhidInterface attrs_;
  std::vector<std::uint8_t> pending_;
  bool broken_ = false;
  bool claimed_ = false;
};

// Only interfaces served over TCP exist for a Windows program.
std::optional<std::vector<VhidInterface>> ScanTcp(const std::filesystem::path& dir) {
  auto entries = Scan(dir, "");
  if (!entries) return std::nullopt;
  std::erase_if(*entries, [](const VhidInterface& e) { return e.tcpPort == 0; });
  return entries;
}

class TcpVhidBackend final : public HidBackend {
 public:
  explicit TcpVhidBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::unique_ptr<HidInterfaceSet> Enumerate() override {
    auto entries = ScanTcp(dir_);
    if (!entries) return nullptr;
    return std::make_unique<VhidInterfaceSet>(std::move(*entries));
  }

  // Both open modes give the same connection: the transport's budgets make
  // the difference.
  std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode) override {
    if (!StartWinsock()) return nullptr;
    auto entries = ScanTcp(dir_);
    if (!entries) return nullptr;
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const VhidInterface& e) { return e.path == path; });
    if (it == entries->end()) return nullptr;

    UniqueHandle claim = OpenClaimFile(dir_, it->name);
    if (!claim) return nullptr;

    UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (socket.s == INVALID_SOCKET) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(it->tcpPort);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // A refused or missing listener means the interface cannot be opened. On
    // the loopback interface the answer is immediate.
    if (::connect(socket.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return nullptr;
    // Reports are small and each one is awaited: no coalescing delay.
    BOOL noDelay = TRUE;
    ::setsockopt(socket.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                 sizeof noDelay);
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket.s, FIONBIO, &nonBlocking) != 0) return nullptr;
    return std::make_unique<TcpVhidDevice>(std::move(socket), std::move(claim), std::move(*it));
  }

  // The system does not tell who holds a byte-range lock.
  std::unique_ptr<PortHold> HoldPort(const std::string& port, HidDevice::Claim& outcome,
                                     long& holderPid) override {
    holderPid = 0;
    outcome = HidDevice::Claim::Unavailable;
    UniqueHandle file = OpenPortHoldFile(dir_, port, OPEN_ALWAYS);
    if (!file) return nullptr;
    OVERLAPPED at{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        outcome = HidDevice::Claim::Held;
      }
      return nullptr;
    }
    outcome = HidDevice::Claim::Taken;
    return std::make_unique<FilePortHold>(std::move(file));
  }
  // A shared lock taken and given back at once: it fails only while another
  // program holds the port. No file, no hold.
  HidDevice::Claim ProbePort(const std::string& port, long& holderPid) override {
    holderPid = 0;
    UniqueHandle file = OpenPortHoldFile(dir_, port, OPEN_EXISTING);
    if (!file) return HidDevice::Claim::Taken;
    OVERLAPPED at{};
    if (::LockFileEx(file.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      OVERLAPPED again{};
      ::UnlockFileEx(file.get(), 0, 1, 0, &again);
      return HidDevice::Claim::Taken;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? HidDevice::Claim::Held
                                                                      : HidDevice::Claim::Taken;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<HidBackend> CreateVhidBackend(const std::string& directory) {
  return std::make_unique<TcpVhidBackend>(directory);
}

}  // namespace iap
