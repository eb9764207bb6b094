// A child process whose stdout and stderr come back through pipes, for the
// upgrades that run one process per device. The interface is the same on
// every system; its implementation lives in the system's folder under
// system/ (only POSIX has one so far, see upgrade_many.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kez::cli {

class ChildProcess {
 public:
  // Starts argv[0] with argv. The child gets its own process group, so a
  // terminal's Ctrl-C reaches only the parent, which hands every signal on
  // exactly once; and it is sent SIGTERM should the parent die first.
  // Started() is false when it could not be started; StartError() tells
  // why (an errno value), also for a child whose exec failed, once it ended.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // an unfinished child is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  int StartError() const { return startError_; }
  long Pid() const { return pid_; }
  // Non-blocking read ends that the system's wait can watch; -1 once drained
  // and closed.
  int OutFd() const { return outFd_; }
  int ErrFd() const { return errFd_; }

  // Reads what is there from one of the two pipes and returns the complete
  // lines; a pipe at end of file is closed (its last partial line returned).
  std::vector<std::string> ReadLines(bool fromStderr);

  // Hands a signal (SIGINT, SIGTERM, ...) to the child's process group.
  void Signal(int sig);
  // The exit status once it ended (128 + signal after a signal); nullopt
  // while it runs. Reaps without blocking.
  std::optional<int> Poll();
  bool Finished() const { return exit_.has_value(); }

 private:
  long pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string outBuf_;
  std::string errBuf_;
  std::optional<int> exit_;
  int startError_ = 0;
};

// Whether a child that could not be started may be started once another
// one has ended: descriptors, processes or memory ran short.
bool ShortOfResources(int startError);

// The path of the running executable, so children run the very same build.
std::string SelfExecutable();

}  // namespace kez::cli
