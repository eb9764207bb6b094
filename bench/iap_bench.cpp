// How much the device library adds to a raw report exchange: programs a
// 64 KiB image into iap-devsim running as its own process, then runs the same
// number of 65-byte write + read exchanges on a socket pair with an echoing
// peer thread, and prints the library's time per block over the raw round
// trip.
//
//   iap_bench PATH_TO_IAP_DEVSIM [REPETITIONS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "McuProgramIAP.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = 64 * 1024;
constexpr std::size_t kBlocks = (kImageSize + 47) / 48;
constexpr std::size_t kReport = 65;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// iap-devsim on a bus directory of its own; stopped and cleaned up on scope exit.
class DevsimProcess {
 public:
  DevsimProcess(const std::string& program, const std::filesystem::path& dir) : dir_(dir) {
    std::string out = (dir_ / "devsim.out").string();
    std::string bus = (dir_ / "bus").string();
    std::filesystem::create_directory(bus);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{program, "--dir", bus, "--name", "kbd", "--vid", "0x1234", "--pid", "0x5678"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line == "ready") {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~DevsimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  std::filesystem::path Bus() const { return dir_ / "bus"; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Seconds for one programming pass of the image, per repetition.
std::vector<double> LibraryPasses(int repetitions) {
  std::vector<std::uint8_t> image(kImageSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    auto start = Clock::now();
    if (McuProgramIAP_Program(image.data(), image.size(), 1, 0x1000) != 1) return {};
    times.push_back(Seconds(start, Clock::now()));
  }
  return times;
}

// Seconds for kBlocks raw exchanges, per repetition.
std::vector<double> RawPasses(int repetitions) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
  std::thread echo([peer = fds[1]] {
    std::uint8_t buf[kReport];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(peer, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
    }
  });
  std::vector<double> times;
  std::uint8_t out[kReport] = {0, 0x80, 50};
  std::uint8_t in[kReport];
  for (int r = 0; r < repetitions; ++r) {
    auto start = Clock::now();
    for (std::size_t b = 0; b < kBlocks; ++b) {
      if (::send(fds[0], out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out)) break;
      if (::recv(fds[0], in, sizeof in, 0) <= 0) break;
    }
    times.push_back(Seconds(start, Clock::now()));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_IAP_DEVSIM [REPETITIONS]\n", argv[0]);
    return 2;
  }
  int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  char pattern[] = "/tmp/iapb-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  std::filesystem::path dir(pattern);

  int status = 0;
  {
    DevsimProcess devsim(argv[1], dir);
    if (!devsim.Ready()) {
      std::fprintf(stderr, "iap-devsim did not start\n");
      status = 1;
    } else {
      ::setenv("IAP_VHID_DIR", devsim.Bus().c_str(), 1);
      std::vector<double> library;
      if (McuProgramIAP_SearchDevDe() == 1) library = LibraryPasses(repetitions);
      McuProgramIAP_CloseDevice();
      std::vector<double> raw = RawPasses(repetitions);
      if (library.empty() || raw.empty()) {
        std::fprintf(stderr, "a pass failed\n");
        status = 1;
      } else {
        double perBlock = Median(library) / kBlocks * 1e6;
        double perRoundTrip = Median(raw) / kBlocks * 1e6;
        std::printf("image %zu bytes, %zu blocks, %d repetitions (medians)\n", kImageSize, kBlocks, repetitions);
        std::printf("library, iap-devsim in another process: %8.2f us per block  (%.1f ms per image)\n",
                    perBlock, Median(library) * 1e3);
        std::printf("raw 65-byte round trip, echo thread:    %8.2f us\n", perRoundTrip);
        std::printf("ratio library / raw:                     %8.2f\n", perBlock / perRoundTrip);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
