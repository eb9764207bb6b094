// The host's end of a vhid interface, written out plainly for the simulator's
// tests: frames are built here by hand, not by the device library.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace devsimtest {

using Bytes = std::vector<std::uint8_t>;

// A 65-byte output report: id 0, command, L, arguments, checksum, zeros.
inline Bytes Frame(std::uint8_t cmd, const Bytes& args) {
  Bytes r(65, 0);
  r[1] = cmd;
  r[2] = static_cast<std::uint8_t>(args.size());
  std::copy(args.begin(), args.end(), r.begin() + 3);
  unsigned sum = 0;
  for (std::size_t i = 1; i < 3 + args.size(); ++i) sum += r[i];
  r[3 + args.size()] = static_cast<std::uint8_t>(sum);
  return r;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Block frame: address/16 little-endian, then the data.
inline Bytes Block(std::uint8_t cmd, std::uint32_t address, const Bytes& data) {
  Bytes args{static_cast<std::uint8_t>(address >> 4), static_cast<std::uint8_t>(address >> 12)};
  args.insert(args.end(), data.begin(), data.end());
  return Frame(cmd, args);
}

inline Bytes Erase(std::uint32_t address, std::uint16_t count) {
  return Frame(0x81,
               {static_cast<std::uint8_t>(address >> 4), static_cast<std::uint8_t>(address >> 12),
                static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)});
}

// A package as the packer stores it: the three passes written out literally.
inline Bytes Scramble(Bytes plain, const std::string& key) {
  std::uint8_t a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[i] = static_cast<std::uint8_t>(key[i] + key[5 + i]);
    a[4 + i] = static_cast<std::uint8_t>(key[10 + i] + key[15 + i]);
    b[i] = static_cast<std::uint8_t>(key[i] + key[15 + i]);
    b[4 + i] = static_cast<std::uint8_t>(key[5 + i] + key[10 + i]);
  }
  for (std::size_t n = 0; n < plain.size(); ++n) plain[n] ^= a[n % 8];
  for (auto& x : plain) x = static_cast<std::uint8_t>(255 - x);
  for (std::size_t n = 0; n < plain.size(); ++n) plain[n] ^= b[n % 8];
  return plain;
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class HostLink {
 public:
  explicit HostLink(const std::filesystem::path& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HostLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // errno of a failed send, 0 when sent.
  int Send(const Bytes& report) {
    return ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL) < 0 ? errno : 0;
  }
  // nullopt on time-out; an empty vector at end of file.
  std::optional<Bytes> Recv(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes b(256);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  std::optional<Bytes> Exchange(const Bytes& report, int timeoutMs = 2000) {
    if (Send(report) != 0) return std::nullopt;
    return Recv(timeoutMs);
  }

 private:
  int fd_ = -1;
};

}  // namespace devsimtest
