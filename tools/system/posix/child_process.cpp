// The bench's process seam on POSIX systems: fork and exec, pipes, process
// groups, signals through a pipe, poll.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "notice_source.h"

namespace kez::cli {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child whose exec failed says so on its stderr pipe in this line, with
// the errno in decimal: no other descriptor is needed to tell the parent,
// which may be short of them.
constexpr char kExecFailed[] = "\x01exec failed ";

// Writes kExecFailed and `error` to fd with async-signal-safe calls only.
void TellExecFailed(int fd, int error) {
  char line[sizeof kExecFailed + 16];
  std::size_t n = sizeof kExecFailed - 1;
  for (std::size_t i = 0; i < n; ++i) line[i] = kExecFailed[i];
  char digits[12];
  std::size_t d = 0;
  unsigned value = error > 0 ? static_cast<unsigned>(error) : 0;
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && d < sizeof digits);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  [[maybe_unused]] const ssize_t w = ::write(fd, line, n);
}

}  // namespace

struct ChildProcess::Os {
  long pid = -1;
  int outFd = -1;
  int errFd = -1;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : os_(std::make_unique<Os>()) {
  if (argv.empty()) return;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    startError_ = errno;
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    startError_ = errno;
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  const int forkError = errno;
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    // The parent's handlers are reset by exec; a blocked mask would not be.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    TellExecFailed(STDERR_FILENO, errno);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    startError_ = forkError;
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  // Also from here, so that a signal forwarded at once reaches the group.
  ::setpgid(pid, pid);
  os_->pid = pid;
  os_->outFd = out[0];
  os_->errFd = err[0];
  ::fcntl(os_->outFd, F_SETFL, ::fcntl(os_->outFd, F_GETFL) | O_NONBLOCK);
  ::fcntl(os_->errFd, F_SETFL, ::fcntl(os_->errFd, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (os_->pid > 0 && !exit_) {
    ::kill(static_cast<pid_t>(os_->pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(os_->pid), nullptr, 0);
  }
  CloseFd(os_->outFd);
  CloseFd(os_->errFd);
}

bool ChildProcess::Started() const { return os_->pid > 0; }

long ChildProcess::Pid() const { return os_->pid; }

bool ChildProcess::Reading(bool fromStderr) const {
  return (fromStderr ? os_->errFd : os_->outFd) >= 0;
}

std::vector<std::string> ChildProcess::ReadLines(bool fromStderr) {
  int& fd = fromStderr ? os_->errFd : os_->outFd;
  std::string& buf = fromStderr ? errBuf_ : outBuf_;
  std::vector<std::string> lines;
  if (fd < 0) return lines;
  std::array<char, 4096> chunk;
  bool ended = false;
  // A child that writes without end cannot hold the loop: one pass takes at
  // most this much.
  for (int round = 0; round < 16; ++round) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      buf.append(chunk.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    break;
  }
  for (std::string& line : TakeLines(buf, ended)) {
    if (fromStderr && line.starts_with(kExecFailed)) {
      startError_ = std::atoi(line.c_str() + sizeof kExecFailed - 1);
      if (startError_ <= 0) startError_ = ENOEXEC;
      continue;
    }
    lines.push_back(std::move(line));
  }
  if (ended) CloseFd(fd);
  return lines;
}

// The child's own handlers count the interrupts, as a single upgrade's do.
void ChildProcess::Interrupt() {
  if (os_->pid > 0 && !exit_) ::kill(static_cast<pid_t>(os_->pid), SIGINT);
}

std::optional<int> ChildProcess::Poll() {
  if (exit_ || os_->pid <= 0) return exit_;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(os_->pid), &status, WNOHANG);
  if (r != os_->pid) return std::nullopt;
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_;
}

Shortage ShortageOf(int startError) {
  switch (startError) {
    case EMFILE:
    case ENFILE: return Shortage::Files;
    case ENOMEM: return Shortage::Memory;
    case EAGAIN: return Shortage::Processes;
    default: return Shortage::None;
  }
}

std::string StartErrorText(int startError) { return std::strerror(startError); }

// ---------------------------------------------------------------------------
// Signals reach the loop through a pipe, so that poll wakes for them.

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const unsigned char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

}  // namespace

struct InterruptCatcher::Os {
  std::array<struct sigaction, 3> saved{};
  struct sigaction savedPipe {};
  struct sigaction savedFileSize {};
};

InterruptCatcher::InterruptCatcher() : os_(std::make_unique<Os>()) {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signalPipe[0] = g_signalPipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i)
    ::sigaction(kStopSignals[i], &sa, &os_->saved[i]);
  // A reader of our output that goes away must not end the coordinator
  // while children are writing flash.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &os_->savedPipe);
  // Nor may a file size limit: a write past it fails with EFBIG instead,
  // which is told in words.
  ::sigaction(SIGXFSZ, &ignore, &os_->savedFileSize);
}

// The interrupts stay handled until the process ends (console.h): they never
// get their default actions back.
InterruptCatcher::~InterruptCatcher() {
  if (!InterruptsEndProcess()) EndProcessOnInterrupt("", "kez-iaptool: interrupted\n");
  ::sigaction(SIGPIPE, &os_->savedPipe, nullptr);
  ::sigaction(SIGXFSZ, &os_->savedFileSize, nullptr);
  for (int& fd : g_signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int InterruptCatcher::Take() {
  int got = 0;
  unsigned char buf[16];
  for (;;) {
    const ssize_t n = g_signalPipe[0] < 0 ? -1 : ::read(g_signalPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

bool WaitForBench(const std::vector<ChildProcess*>& children, const InterruptCatcher&,
                  const iap::DeviceNoticeSource* notices, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  fds.push_back({g_signalPipe[0], POLLIN, 0});
  if (notices != nullptr) fds.push_back({notices->Fd(), POLLIN, 0});
  for (ChildProcess* child : children) {
    for (bool err : {false, true}) {
      if (!child->Reading(err)) continue;
      const int fd = err ? child->os_->errFd : child->os_->outFd;
      fds.push_back({fd, POLLIN, 0});
    }
  }
  const int ms = static_cast<int>(std::clamp<long long>(limit.count(), 0, 60'000));
  const int n = ::poll(fds.data(), fds.size(), ms);
  return n > 0 && notices != nullptr && fds[1].revents != 0;
}

std::string SelfExecutable() {
  std::array<char, PATH_MAX> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  return std::string(path.data(), static_cast<std::size_t>(n));
}

}  // namespace kez::cli
