// The wake-up channel on Windows: a connected pair of loopback sockets, whose
// reading end works with select/WSAPoll and with the event loops that watch
// sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/notice_queue.h"

namespace iap {

namespace {

// A connected pair of loopback sockets. Another local program could connect
// to the listener first; the accepted peer must be our own writer.
bool SocketPair(SOCKET& reader, SOCKET& writer) {
  reader = writer = INVALID_SOCKET;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (ok) {
    writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = writer != INVALID_SOCKET &&
         ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  if (ok) {
    sockaddr_in peer{};
    sockaddr_in mine{};
    int peerSize = sizeof(peer);
    int mineSize = sizeof(mine);
    reader = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    ok = reader != INVALID_SOCKET &&
         ::getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mineSize) == 0 &&
         peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr;
  }
  u_long nonBlocking = 1;
  ok = ok && ::ioctlsocket(reader, FIONBIO, &nonBlocking) == 0 &&
       ::ioctlsocket(writer, FIONBIO, &nonBlocking) == 0;
  ::closesocket(listener);
  if (!ok) {
    if (reader != INVALID_SOCKET) ::closesocket(reader);
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    reader = writer = INVALID_SOCKET;
  }
  return ok;
}

}  // namespace

struct NoticeQueue::Channel {
  bool winsock = false;
  SOCKET reader = INVALID_SOCKET;
  SOCKET writer = INVALID_SOCKET;

  ~Channel() {
    if (reader != INVALID_SOCKET) ::closesocket(reader);
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    if (winsock) ::WSACleanup();
  }
};

NoticeQueue::NoticeQueue() = default;
NoticeQueue::~NoticeQueue() = default;

bool NoticeQueue::Open() {
  auto channel = std::make_unique<Channel>();
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  channel->winsock = true;
  if (!SocketPair(channel->reader, channel->writer)) return false;
  channel_ = std::move(channel);
  return true;
}

int NoticeQueue::Fd() const { return channel_ ? static_cast<int>(channel_->reader) : -1; }

void NoticeQueue::Push(DeviceNotice notice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(notice));
  }
  const char wake = 1;
  // A full socket already holds a wake-up: losing this byte loses nothing.
  if (channel_) ::send(channel_->writer, &wake, 1, 0);
}

std::vector<DeviceNotice> NoticeQueue::Drain() {
  // The wake-up bytes first, then the queue: a notice queued in between
  // leaves a byte behind, which only wakes the caller once more.
  char bytes[64];
  while (channel_ && ::recv(channel_->reader, bytes, sizeof(bytes), 0) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceNotice> notices;
  notices.swap(queue_);
  return notices;
}

}  // namespace iap
