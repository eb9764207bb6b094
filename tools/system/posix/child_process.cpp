// ChildProcess on POSIX systems: fork and exec, pipes, process groups.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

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

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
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
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
  ::fcntl(outFd_, F_SETFL, ::fcntl(outFd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, ::fcntl(errFd_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
  CloseFd(outFd_);
  CloseFd(errFd_);
}

std::vector<std::string> ChildProcess::ReadLines(bool fromStderr) {
  int& fd = fromStderr ? errFd_ : outFd_;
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
  std::size_t start = 0;
  for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = buf.substr(start, nl - start);
    if (fromStderr && line.starts_with(kExecFailed)) {
      startError_ = std::atoi(line.c_str() + sizeof kExecFailed - 1);
      if (startError_ <= 0) startError_ = ENOEXEC;
      continue;
    }
    lines.push_back(std::move(line));
  }
  buf.erase(0, start);
  // A line longer than any event is cut rather than kept growing.
  constexpr std::size_t kMaxLine = 1 << 20;
  if (buf.size() > kMaxLine) {
    lines.push_back(buf);
    buf.clear();
  }
  if (ended) {
    if (!buf.empty()) lines.push_back(buf);
    buf.clear();
    CloseFd(fd);
  }
  return lines;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !exit_) ::kill(static_cast<pid_t>(pid_), sig);
}

std::optional<int> ChildProcess::Poll() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_;
}

bool ShortOfResources(int startError) {
  return startError == EMFILE || startError == ENFILE || startError == EAGAIN ||
         startError == ENOMEM;
}

std::string SelfExecutable() {
  std::array<char, PATH_MAX> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  return std::string(path.data(), static_cast<std::size_t>(n));
}

}  // namespace kez::cli
