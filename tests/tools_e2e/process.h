// Child processes for the end-to-end tests: started with posix_spawn, output
// to files, always reaped (a test that fails half-way kills what it started).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program; the Process constructor walks it up to
// its closing null pointer.
extern char** environ;

namespace e2e {

// A file that cannot be opened reads as an empty string, since nothing is inserted into `s`, so
// WaitFor can poll without a special case.
inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `pid_` is positive only while there is a child to reap. Poll and Wait set it to -1 once they
// have reaped it, and signals are sent only to a positive pid, so a number the system may have
// given to another process is left alone.
class Process {
 public:
  // argv[0] is the program path; `env` entries (NAME=value) replace or add to
  // this process's environment.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          std::filesystem::path out, std::filesystem::path err)
      : out_(std::move(out)), err_(std::move(err)) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      // The `=` keeps a name from matching a longer one: `LC_ALL=C` in `env` drops an inherited
      // `LC_ALL=...` but not an inherited `LC=...`.
      for (const auto& own : env) replaced |= own.rfind(name + "=", 0) == 0;
      if (!replaced) environment.push_back(entry);
    }
    // These pointers borrow from `argv` and `environment`, which must not change until posix_spawn
    // has returned.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns its error and leaves the pid unspecified on failure, hence the reset to
    // -1 that Started() reports.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False again once the child is reaped, when Pid() is -1 too, so take the pid before waiting.
  bool Started() const { return pid_ > 0; }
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

 private:
  bool WaitFor(const std::filesystem::path& file, const std::string& text,
               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Looking before Poll lets a child that has already ended still count if its output holds
      // the text. Poll keeps the exit code for a later Wait.
      if (ReadText(file).find(text) != std::string::npos) return true;
      if (Poll()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 public:
  // The exit code, or nothing when it has not ended in time (then it is
  // killed) or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !Poll()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exitCode_;
  }

  std::optional<int> Stop(std::chrono::milliseconds limit) {
    // A child that does not handle SIGTERM dies by it and yields nothing, so an exit code of 0
    // means it ended by itself.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return Wait(limit);
  }

 private:
  // True once the child has ended (and was reaped).
  bool Poll() {
    // waitpid with -1 takes any child and could reap one that belongs to another Process.
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return true;
  }

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

}  // namespace e2e
