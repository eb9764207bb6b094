// What the device library adds to a raw report exchange: programming passes
// of a 64 KiB image into iap-devsim running as its own process, against the
// same number of 65-byte write + read exchanges on a socket pair with an
// echoing peer thread. Shared by iap_bench and kez-bench.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "McuProgramIAP.h"
#include "bench_support.h"

namespace bench {

inline constexpr std::size_t kRoundTripImageSize = 64 * 1024;
inline constexpr std::size_t kRoundTripBlocks = (kRoundTripImageSize + 47) / 48;

struct RoundTripFigures {
  bool ok = false;
  int repetitions = 0;
  // Seconds per pass of kRoundTripBlocks exchanges, one entry per repetition.
  std::vector<double> library;  // McuProgramIAP_Program into iap-devsim
  std::vector<double> device;   // the same block frames straight to iap-devsim's socket
  std::vector<double> raw;      // 65-byte write + read with an echoing thread
  double LibraryPerBlock(bool best) const { return Pick(library, best) / kRoundTripBlocks; }
  double DevicePerBlock(bool best) const { return Pick(device, best) / kRoundTripBlocks; }
  double RawPerExchange(bool best) const { return Pick(raw, best) / kRoundTripBlocks; }

 private:
  static double Pick(const std::vector<double>& v, bool best) { return best ? Best(v) : Median(v); }
};

inline std::vector<std::uint8_t> RoundTripImage() {
  std::vector<std::uint8_t> image(kRoundTripImageSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return image;
}

// Seconds for one programming pass of the image; nothing when it failed.
inline std::optional<double> LibraryPass(const std::vector<std::uint8_t>& image) {
  const auto start = Clock::now();
  if (McuProgramIAP_Program(image.data(), static_cast<std::uint32_t>(image.size()), 1, 0x1000) !=
      1) {
    return std::nullopt;
  }
  return Seconds(start, Clock::now());
}

// kRoundTripBlocks write + read exchanges of 65-byte messages on `fd`; with
// `expectAck` every reply must be a done acknowledgement.
inline std::optional<double> ExchangePass(int fd, const std::uint8_t* frame, bool expectAck) {
  constexpr std::size_t kReport = 65;
  std::uint8_t in[kReport];
  const auto start = Clock::now();
  for (std::size_t b = 0; b < kRoundTripBlocks; ++b) {
    if (::send(fd, frame, kReport, MSG_NOSIGNAL) != static_cast<ssize_t>(kReport))
      return std::nullopt;
    if (::recv(fd, in, sizeof in, 0) <= 0) return std::nullopt;
    if (expectAck && (in[1] != 0x0F || in[3] != 0)) return std::nullopt;
  }
  return Seconds(start, Clock::now());
}

// A socket pair whose far end echoes every message from a thread of its own.
class EchoPair {
 public:
  EchoPair() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) return;
    echo_ = std::thread([peer = fds_[1]] {
      std::uint8_t buf[65];
      for (;;) {
        const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(peer, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
      }
    });
  }
  ~EchoPair() {
    if (fds_[0] < 0) return;
    ::shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  EchoPair(const EchoPair&) = delete;
  EchoPair& operator=(const EchoPair&) = delete;
  int Fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread echo_;
};

// A connection of our own to a device's socket; -1 when it cannot be had.
inline int ConnectTo(const std::filesystem::path& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The three kinds of pass, taken in turn in every repetition so that all
// three see the same load on the machine. Points the library at a fresh
// iap-devsim bus (IAP_VHID_DIR) and closes the link afterwards.
inline RoundTripFigures MeasureRoundTrip(const std::string& devsimProgram, int repetitions) {
  RoundTripFigures figures;
  figures.repetitions = repetitions;
  TempDir dir;
  if (!dir.Ok()) return figures;
  Devsim devsim(devsimProgram, dir.Path(), {"--name", "kbd", "--vid", "0x1234", "--pid", "0x5678"});
  if (!devsim.Ready()) return figures;
  ::setenv("IAP_VHID_DIR", devsim.Bus().c_str(), 1);
  const int direct = ConnectTo(devsim.Bus() / "kbd.sock");
  EchoPair echo;
  if (direct < 0 || echo.Fd() < 0 || McuProgramIAP_SearchDevDe() != 1) {
    if (direct >= 0) ::close(direct);
    return figures;
  }
  // A full program block at 0x1000 as the library builds it: command, length
  // 50, address in 16-byte units, 48 data bytes, checksum.
  std::uint8_t frame[65] = {0, 0x80, 50, 0x00, 0x01};
  unsigned sum = 0x80 + 50 + 0x00 + 0x01;
  for (int i = 0; i < 48; ++i) {
    frame[5 + i] = static_cast<std::uint8_t>(i);
    sum += frame[5 + i];
  }
  frame[53] = static_cast<std::uint8_t>(sum);
  const std::vector<std::uint8_t> image = RoundTripImage();
  bool ok = true;
  for (int r = 0; r < repetitions && ok; ++r) {
    const auto library = LibraryPass(image);
    const auto device = ExchangePass(direct, frame, true);
    const auto raw = ExchangePass(echo.Fd(), frame, false);
    ok = library && device && raw;
    if (ok) {
      figures.library.push_back(*library);
      figures.device.push_back(*device);
      figures.raw.push_back(*raw);
    }
  }
  McuProgramIAP_CloseDevice();
  ::close(direct);
  figures.ok = ok;
  return figures;
}

}  // namespace bench
