#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console.h"
#include "exit_codes.h"

namespace kez::cli {

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What an interrupt writes once it ends the process. Published whole and
// never freed: a handler may be reading an older one.
struct LateTexts {
  std::string toStdout;
  std::string toStderr;
};

// The self-pipe the handler writes to while a watch listens (-1 otherwise);
// one watch at a time per process. The pipe itself stays open until the
// process ends, so a handler that read the descriptor never writes to a
// closed or reused one.
std::atomic<int> gSignalPipeWrite{-1};
// Handlers between reading gSignalPipeWrite and their write: a watch that
// ends waits for them, so no signal is written after its last read.
std::atomic<int> gHandlersInFlight{0};
std::atomic<const LateTexts*> gLateTexts{nullptr};
std::atomic<bool> gLate{false};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<const LateTexts*>::is_always_lock_free);

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a closed reader must not keep us from ending
    }
  }
}

[[noreturn]] void EndAsInterrupted() {
  if (const LateTexts* texts = gLateTexts.load()) {
    WriteAll(STDOUT_FILENO, texts->toStdout);
    WriteAll(STDERR_FILENO, texts->toStderr);
  }
  ::_exit(kExitInterrupted);
}

void OnSignal(int) {
  const int savedErrno = errno;
  gHandlersInFlight.fetch_add(1);
  const int fd = gLate.load() ? -1 : gSignalPipeWrite.load();
  if (fd < 0) EndAsInterrupted();
  const char byte = 's';
  // Only the first two signals change anything; a full pipe has those.
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  gHandlersInFlight.fetch_sub(1);
  errno = savedErrno;
}

void InstallHandlers() {
  for (int signal : kWatchedSignals) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

void WaitForHandlers() {
  while (gHandlersInFlight.load() != 0) std::this_thread::yield();
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool CanRedraw(std::FILE* stream) { return IsTerminal(stream); }

// The terminal's own conventions, not settings of the tool: read here, with
// the terminal's other properties.
bool CanColour(std::FILE* stream) {
  return ColourAllowed(CanRedraw(stream), std::getenv("NO_COLOR"), std::getenv("TERM"));
}

int TerminalColumns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void IgnoreFileSizeLimitSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

void EndProcessOnInterrupt(std::string toStdout, std::string toStderr) {
  // Every set of texts stays alive, and reachable, to the very end: a handler
  // may still be reading the one replaced, and exit destroys nothing here.
  static std::mutex keptMutex;
  static auto* kept = new std::vector<std::unique_ptr<LateTexts>>();
  std::lock_guard lock(keptMutex);
  kept->push_back(std::make_unique<LateTexts>(LateTexts{std::move(toStdout), std::move(toStderr)}));
  gLateTexts.store(kept->back().get());
  gLate.store(true);
  InstallHandlers();
}

bool InterruptsEndProcess() { return gLate.load(); }

struct InterruptWatch::State {
  int signalPipe[2] = {-1, -1};
  int quitPipe[2] = {-1, -1};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (::pipe2(s.signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(s.quitPipe, O_CLOEXEC) != 0) {
    return;  // no watch: the signals keep their default actions
  }
  gSignalPipeWrite.store(s.signalPipe[1]);
  InstallHandlers();
  s.thread = std::thread([&s, onInterrupt = std::move(onInterrupt)] {
    for (;;) {
      pollfd fds[2] = {{s.signalPipe[0], POLLIN, 0}, {s.quitPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Signals first: one taken before the watch was told to end is still
      // handed on.
      char bytes[16];
      const ssize_t n = ::read(s.signalPipe[0], bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) onInterrupt();
      if (n > 0) continue;
      if (fds[1].revents != 0) return;
    }
  });
}

InterruptWatch::~InterruptWatch() {
  State& s = *state_;
  if (s.thread.joinable()) {
    // From here on a signal ends the process; the ones already written to
    // the pipe are handed on by the thread before it stops.
    if (!gLate.load()) EndProcessOnInterrupt("", "kez-iaptool: interrupted\n");
    WaitForHandlers();
    gSignalPipeWrite.store(-1);
    const char byte = 'q';
    [[maybe_unused]] const ssize_t n = ::write(s.quitPipe[1], &byte, 1);
    s.thread.join();
  }
  for (int fd : {s.quitPipe[0], s.quitPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // The signal pipe is left open (see gSignalPipeWrite).
}

// Children of the bench get their parent's signals here.
void TakeInterruptsFromStdin() {}

}  // namespace kez::cli
