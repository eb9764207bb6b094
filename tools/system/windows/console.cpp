#include <io.h>
#include <windows.h>

#include <atomic>
#include <mutex>

#include "console.h"

namespace kez::cli {

namespace {

// The system runs console control handlers on a thread of its own, so the
// callback may take locks and print from there.
std::mutex gWatchMutex;
std::function<void()>* gOnInterrupt = nullptr;

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::lock_guard lock(gWatchMutex);
      if (gOnInterrupt == nullptr) return FALSE;
      (*gOnInterrupt)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

// Windows has no SIGPIPE: a write to a closed pipe fails with an error.
void IgnoreBrokenPipe() {}

struct InterruptWatch::State {
  std::function<void()> onInterrupt;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : state_(std::make_unique<State>()) {
  state_->onInterrupt = std::move(onInterrupt);
  {
    std::lock_guard lock(gWatchMutex);
    gOnInterrupt = &state_->onInterrupt;
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  std::lock_guard lock(gWatchMutex);
  gOnInterrupt = nullptr;
}

}  // namespace kez::cli
