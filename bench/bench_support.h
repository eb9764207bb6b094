// Small helpers of the benchmark programs: timing, child processes, a
// temporary directory that cleans up after itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double Best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
  const std::string text = ReadText(file);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A private directory under /tmp (socket paths must stay short), removed
// with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/kezb-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool Ok() const { return !path_.empty(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with its output in files; killed and reaped when it goes
// out of scope while still running.
class Child {
 public:
  // `env` entries (NAME=value) replace or add to this process's environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& own : env) replaced = replaced || own.rfind(name, 0) == 0;
      if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawnp: "objcopy" is looked up on PATH like a shell would.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The exit code; nothing when it ended by a signal or was still running
  // after `limit` (then it is killed).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
      }
      // Short naps: the caller times the child by when this returns.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

  std::optional<int> Stop(std::chrono::milliseconds limit) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return Wait(limit);
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; its wall time in seconds, or nothing when it
// failed.
inline std::optional<double> TimeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  Child child(argv, env, dir / "run.out", dir / "run.err");
  if (!child.Started()) return std::nullopt;
  const auto code = child.Wait(limit);
  const double seconds = Seconds(start, Clock::now());
  if (!code || *code != 0) return std::nullopt;
  return seconds;
}

// iap-devsim on a bus directory of its own until this goes out of scope.
class Devsim {
 public:
  Devsim(const std::string& program, const std::filesystem::path& dir, std::vector<std::string> deviceArgs)
      : bus_(dir / "bus") {
    std::filesystem::create_directories(bus_);
    std::vector<std::string> args{program, "--dir", bus_.string()};
    args.insert(args.end(), deviceArgs.begin(), deviceArgs.end());
    child_ = std::make_unique<Child>(args, std::vector<std::string>{}, dir / "devsim.out", dir / "devsim.err");
    for (int i = 0; i < 200 && child_->Started(); ++i) {
      if (ReadText(dir / "devsim.out").rfind("ready", 0) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Devsim() {
    if (child_) child_->Stop(std::chrono::seconds(10));
  }
  bool Ready() const { return ready_; }
  const std::filesystem::path& Bus() const { return bus_; }

 private:
  std::filesystem::path bus_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace bench
