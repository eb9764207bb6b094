#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"
#include "exit_codes.h"

namespace kez::cli {

namespace {

// The system runs console control handlers on a thread of its own, so the
// callback may take locks and print from there.
std::mutex gWatchMutex;
std::function<void()>* gOnInterrupt = nullptr;
// Once set (EndProcessOnInterrupt), an interrupt writes these and ends the
// process with status 130; guarded by gWatchMutex.
bool gLate = false;
std::string gLateStdout;
std::string gLateStderr;

void WriteAll(DWORD which, const std::string& text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::lock_guard lock(gWatchMutex);
      if (gLate || gOnInterrupt == nullptr) {
        WriteAll(STD_OUTPUT_HANDLE, gLateStdout);
        WriteAll(STD_ERROR_HANDLE, gLateStderr);
        ExitProcess(kExitInterrupted);
      }
      (*gOnInterrupt)();
      return TRUE;
    }
    default: return FALSE;
  }
}

}  // namespace

// The bench's parent writes a line per interrupt; at the end of the pipe
// (the parent is gone, and its job object ends this process) nothing is done.
void TakeInterruptsFromStdin() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  std::thread([input] {
    std::string pending;
    char chunk[64];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr) || got == 0) return;
      pending.append(chunk, got);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == kInterruptLine) OnControl(CTRL_C_EVENT);
      }
      // A peer that writes no line ends cannot grow this without bound.
      if (pending.size() > 256) pending.clear();
    }
  }).detach();
}

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

namespace {

HANDLE ConsoleOf(std::FILE* stream) {
  if (!IsTerminal(stream)) return nullptr;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

}  // namespace

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// The console shows control sequences as text until asked to take them;
// one that cannot (before Windows 10) gets plain lines.
bool CanRedraw(std::FILE* stream) {
  HANDLE console = ConsoleOf(stream);
  DWORD mode = 0;
  if (console == nullptr || !GetConsoleMode(console, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The terminal's own conventions, not settings of the tool: read here, with
// the terminal's other properties.
bool CanColour(std::FILE* stream) {
  return ColourAllowed(CanRedraw(stream), std::getenv("NO_COLOR"), std::getenv("TERM"));
}

int TerminalColumns(std::FILE* stream) {
  HANDLE console = ConsoleOf(stream);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == nullptr || !GetConsoleScreenBufferInfo(console, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// Windows has no SIGPIPE: a write to a closed pipe fails with an error.
void IgnoreBrokenPipe() {}

void IgnoreFileSizeLimitSignal() {}

void EndProcessOnInterrupt(std::string toStdout, std::string toStderr) {
  {
    std::lock_guard lock(gWatchMutex);
    gLate = true;
    gLateStdout = std::move(toStdout);
    gLateStderr = std::move(toStderr);
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

bool InterruptsEndProcess() {
  std::lock_guard lock(gWatchMutex);
  return gLate;
}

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

// The handler stays: an interrupt from here on ends the process with 130.
InterruptWatch::~InterruptWatch() {
  if (!InterruptsEndProcess()) EndProcessOnInterrupt("", "kez-iaptool: interrupted\n");
  std::lock_guard lock(gWatchMutex);
  gOnInterrupt = nullptr;
}

}  // namespace kez::cli
