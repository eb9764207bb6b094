// Small helpers of the benchmark programs: timing, and the tests' child
// processes, simulator and temporary directories.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/devsim_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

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

using kez::test::ReadBytes;
using kez::test::ReadText;

// A private directory under /tmp, removed with everything in it.
class TempDir : public kez::test::TempDir {
 public:
  TempDir() : kez::test::TempDir("kezb") {}
};

// A child process with its output in files; killed and reaped when it goes
// out of scope while still running.
using Child = kez::test::Process;

// Runs a program to its end; its wall time in seconds, or nothing when it
// failed.
inline std::optional<double> TimeRun(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env,
                                     const std::filesystem::path& dir,
                                     std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  Child child(argv, env, dir / "run.out", dir / "run.err");
  if (!child.Started()) return std::nullopt;
  const auto code = child.Wait(limit);
  const double seconds = Seconds(start, Clock::now());
  if (!code || *code != 0) return std::nullopt;
  return seconds;
}

// iap-devsim on a bus directory of its own (DIR/bus, its output in
// DIR/devsim.out and DIR/devsim.err) until this goes out of scope.
class Devsim {
 public:
  Devsim(const std::string& program, const std::filesystem::path& dir,
         const std::vector<std::string>& deviceArgs)
      : bus_(dir / "bus") {
    std::filesystem::create_directories(bus_);
    process_ = std::make_unique<kez::test::DevsimProcess>(program, bus_, deviceArgs,
                                                          dir / "devsim.out", dir / "devsim.err");
  }
  bool Ready() const { return process_->Ready(); }
  pid_t Pid() const { return process_->Pid(); }
  const std::filesystem::path& Bus() const { return bus_; }

 private:
  std::filesystem::path bus_;
  std::unique_ptr<kez::test::DevsimProcess> process_;
};

}  // namespace bench
