// Child processes for the tests and the benchmarks: started with posix_spawn,
// output to files (or stdout to a pipe), every wait bounded, always reaped (a
// test that fails half-way kills what it started).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.h"
#include "support/poll.h"

extern char** environ;

namespace kez::test {

// This process's environment with `changes` made: "NAME=value" sets NAME, a
// bare "NAME" removes it.
inline std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  for (const auto& change : changes) {
    if (change.find('=') != std::string::npos) environment.push_back(change);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
      return c == name || c.rfind(name + "=", 0) == 0;
    });
    if (!changed) environment.push_back(entry);
  }
  return environment;
}

// Asks for a child's stdout on a pipe (Process::StdoutLine) instead of a file.
struct StdoutPipe {};

class Process {
 public:
  // argv[0] is the program (looked up on PATH when it has no slash); `env`
  // changes this process's environment (see Environment). stdin reads
  // /dev/null; stdout and stderr go to the files `out` and `err`.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          std::filesystem::path out, std::filesystem::path err)
      : out_(std::move(out)), err_(std::move(err)) {
    Spawn(argv, env, -1);
  }
  // stdout on a pipe; an empty `err` leaves stderr as this process's.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, StdoutPipe,
          std::filesystem::path err = {})
      : err_(std::move(err)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    Spawn(argv, env, fds[1]);
    ::close(fds[1]);
    pipe_ = fds[0];
  }
  virtual ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseFd(pidfd_);
    CloseFd(pipe_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return started_; }
  pid_t Pid() const { return pid_; }
  void Signal(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
  }
  std::string Out() const { return ReadText(out_); }
  std::string Err() const { return ReadText(err_); }

  // Until `text` shows on stdout (stderr) or the process ends.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(out_, text, limit);
  }
  bool WaitForError(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(err_, text, limit);
  }

  // The next line on the stdout pipe, without its end; "" when the pipe
  // closes or `limit` passes first.
  std::string StdoutLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pipe_ >= 0 && pending_.find('\n') == std::string::npos) {
      pollfd p{pipe_, POLLIN, 0};
      if (::poll(&p, 1, MsUntil(deadline)) <= 0) return "";
      char buffer[256];
      const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) return "";
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }
  // Shrinks the stdout pipe to `bytes` (a page at least), so that a reader
  // that does not read stalls the writer soon.
  bool SetStdoutPipeSize(int bytes) {
    return pipe_ >= 0 && ::fcntl(pipe_, F_SETPIPE_SZ, bytes) >= 0;
  }
  // Closes this side of the stdout pipe, as a reader that goes away does.
  void CloseStdout() { CloseFd(pipe_); }

  // The exit code, or nothing when it has not ended in time (then it is
  // killed) or ended by a signal. Returns as soon as the child ends: the
  // benchmarks time children by it.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !Poll()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        CloseFd(pidfd_);
        return std::nullopt;
      }
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, std::min(MsUntil(deadline), 1000));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    return exitCode_;
  }

  std::optional<int> Stop(std::chrono::milliseconds limit) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return Wait(limit);
  }

 private:
  void Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             int stdoutFd) {
    const std::vector<std::string> environment = Environment(env);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!err_.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (args[0] == nullptr ||
        posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    started_ = pid_ > 0;
    // Wakes Wait the moment the child ends; without it (an old kernel) Wait
    // naps briefly instead.
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  bool WaitFor(const std::filesystem::path& file, const std::string& text,
               std::chrono::milliseconds limit) {
    bool found = false;
    PollUntil([&] { return (found = ReadText(file).find(text) != std::string::npos) || Poll(); },
              limit);
    return found;
  }

  // True once the child has ended (and was reaped).
  bool Poll() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    CloseFd(pidfd_);
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return true;
  }

  static int MsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
  }
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  bool started_ = false;
  int pidfd_ = -1;
  int pipe_ = -1;
  std::string pending_;
  std::optional<int> exitCode_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

}  // namespace kez::test
