// The process seam of --all and --watch: what differs by system when the
// bench runs one child per device. Start a child of this same program with
// its stdout and stderr on pipes, read its lines, hand an interrupt on to it,
// reap it; catch the bench's own interrupts; wait for any of these or a
// device notice. Everything else (the model, the sinks, the loop) is
// portable (upgrade_many.cpp). Each system's folder under system/
// implements it (posix/: fork, exec, process groups, poll; windows/:
// CreateProcess, a job object, pipes read as they fill).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace iap {
class DeviceNoticeSource;
}

namespace kez::cli {

class InterruptCatcher;

class ChildProcess {
 public:
  // Starts argv[0] with argv. The terminal's interrupt reaches only the
  // parent, which hands each one on with Interrupt(); a child never outlives
  // the parent. Started() is false when it could not be started;
  // StartError() tells why (a system error number), also for a child whose
  // exec failed, once it ended.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // an unfinished child is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const;
  int StartError() const { return startError_; }
  long Pid() const;

  // Reads what is there from one of the two pipes without waiting and
  // returns the complete lines; a pipe at end of file is closed (its last
  // partial line returned).
  std::vector<std::string> ReadLines(bool fromStderr);
  // Whether the pipe may still bring lines.
  bool Reading(bool fromStderr) const;

  // Hands one interrupt on, with the meaning it has for a single upgrade:
  // the first finishes the target being written, then stops; the second
  // aborts after the exchange in flight.
  void Interrupt();
  // The exit status once it ended (128 + signal after a signal); nullopt
  // while it runs. Reaps without blocking.
  std::optional<int> Poll();
  bool Finished() const { return exit_.has_value(); }

  struct Os;  // the system's handles

 private:
  friend bool WaitForBench(const std::vector<ChildProcess*>& children,
                           const InterruptCatcher& interrupts,
                           const iap::DeviceNoticeSource* notices, std::chrono::milliseconds limit);
  std::unique_ptr<Os> os_;
  std::string outBuf_;
  std::string errBuf_;
  std::optional<int> exit_;
  int startError_ = 0;
};

// The bench's own interrupt requests (a terminal's Ctrl-C, SIGTERM, SIGHUP,
// a console being closed), caught from construction until destruction;
// after that an interrupt ends the process as EndProcessOnInterrupt
// (console.h) says.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
  // How many came since the last call.
  int Take();

  struct Os;

 private:
  friend bool WaitForBench(const std::vector<ChildProcess*>& children,
                           const InterruptCatcher& interrupts,
                           const iap::DeviceNoticeSource* notices, std::chrono::milliseconds limit);
  std::unique_ptr<Os> os_;
};

// Waits at most `limit` for a line from any of `children`, an interrupt or,
// when `notices` is given, a device notice. Returns whether notices are
// waiting.
bool WaitForBench(const std::vector<ChildProcess*>& children, const InterruptCatcher& interrupts,
                  const iap::DeviceNoticeSource* notices, std::chrono::milliseconds limit);

// Why a child could not be started, when a system resource ran short (it
// may be started once another child has ended).
enum class Shortage { None, Files, Memory, Processes };
Shortage ShortageOf(int startError);
// A start error in the system's words.
std::string StartErrorText(int startError);

// The path of the running executable, so children run the very same build.
std::string SelfExecutable();

// The lines complete in `buffer` (taken out of it); with `ended`, the rest
// too. A line longer than any event is cut rather than kept growing.
std::vector<std::string> TakeLines(std::string& buffer, bool ended);

}  // namespace kez::cli
