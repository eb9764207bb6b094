// iap-devsim as its own process, for the tests and the benchmarks: started on
// a virtual bus directory, ready when it says so, stopped on the way out;
// its frame log (--log) read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace kez::test {

class DevsimProcess : public Process {
 public:
  static constexpr std::chrono::seconds kReadyLimit{10};

  // `program` --dir `bus` `args`..., its stdout and stderr to `out` and
  // `err`; returns once it is ready, has ended, or kReadyLimit passed.
  DevsimProcess(const std::string& program, const std::filesystem::path& bus,
                const std::vector<std::string>& args, std::filesystem::path out,
                std::filesystem::path err, const std::vector<std::string>& env = {})
      : Process(Argv(program, bus, args), env, std::move(out), std::move(err)) {
    ready_ = Started() && WaitForOutput("ready", kReadyLimit);
  }
  // Ended with SIGTERM, as a user would, so that it removes its files and
  // writes its flash dumps.
  ~DevsimProcess() override { Stop(std::chrono::seconds(10)); }

  // Every device listens.
  bool Ready() const { return ready_; }

 private:
  static std::vector<std::string> Argv(const std::string& program, const std::filesystem::path& bus,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv{program, "--dir", bus.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  bool ready_ = false;
};

// One frame of an iap-devsim --log file
// ("<time> <device> conn=<n> len=<n> <hex bytes>").
struct LoggedFrame {
  std::string device;
  std::string bytes;  // as logged: two hex digits a byte, spaces between
};

inline std::vector<LoggedFrame> ReadFrameLog(const std::filesystem::path& log) {
  std::vector<LoggedFrame> frames;
  std::istringstream lines(ReadText(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, device, conn, len, rest;
    fields >> time >> device >> conn >> len;
    std::getline(fields, rest);
    frames.push_back({device, rest.empty() ? rest : rest.substr(1)});
  }
  return frames;
}

// The command byte (report byte 1) of every logged frame, in arrival order.
inline std::vector<std::uint8_t> LoggedCommands(const std::filesystem::path& log) {
  std::vector<std::uint8_t> commands;
  for (const LoggedFrame& frame : ReadFrameLog(log)) {
    std::istringstream bytes(frame.bytes);
    std::string reportId, command;
    bytes >> reportId >> command;
    if (!command.empty())
      commands.push_back(static_cast<std::uint8_t>(std::stoul(command, nullptr, 16)));
  }
  return commands;
}

}  // namespace kez::test
