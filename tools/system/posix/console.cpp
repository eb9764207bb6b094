#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "console.h"

namespace kez::cli {

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The self-pipe the handler writes to; one watch at a time per process.
std::atomic<int> gSignalPipeWrite{-1};

void OnSignal(int) {
  const int savedErrno = errno;
  const int fd = gSignalPipeWrite.load();
  if (fd >= 0) {
    const char byte = 's';
    // Only the first two signals change anything; a full pipe has those.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

struct InterruptWatch::State {
  int signalPipe[2] = {-1, -1};
  int quitPipe[2] = {-1, -1};
  struct sigaction previous[3] {};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (::pipe2(s.signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(s.quitPipe, O_CLOEXEC) != 0) {
    return;  // no watch: the signals keep their default actions
  }
  gSignalPipeWrite.store(s.signalPipe[1]);
  for (std::size_t i = 0; i < std::size(kWatchedSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kWatchedSignals[i], &action, &s.previous[i]);
  }
  s.thread = std::thread([&s, onInterrupt = std::move(onInterrupt)] {
    for (;;) {
      pollfd fds[2] = {{s.signalPipe[0], POLLIN, 0}, {s.quitPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      char bytes[16];
      const ssize_t n = ::read(s.signalPipe[0], bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) onInterrupt();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  State& s = *state_;
  if (s.thread.joinable()) {
    for (std::size_t i = 0; i < std::size(kWatchedSignals); ++i) {
      ::sigaction(kWatchedSignals[i], &s.previous[i], nullptr);
    }
    gSignalPipeWrite.store(-1);
    const char byte = 'q';
    [[maybe_unused]] const ssize_t n = ::write(s.quitPipe[1], &byte, 1);
    s.thread.join();
  }
  for (int fd : {s.signalPipe[0], s.signalPipe[1], s.quitPipe[0], s.quitPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace kez::cli
