// The few things the command line needs from the operating system's console
// and signals, behind one small interface (system/posix/console.cpp; Windows
// implements the same with its console control handler, system/windows/).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace kez::cli {

// Whether the stream is a terminal (a progress line may be redrawn in place).
bool IsTerminal(std::FILE* stream);

// Whether lines on the stream can be redrawn in place: a terminal that takes
// a carriage return and the erase-to-end-of-line control (on Windows they
// are turned on for its console here).
bool CanRedraw(std::FILE* stream);

// Whether text on the stream may be coloured: it can be redrawn (on Windows,
// its console processes escape sequences), NO_COLOR is not set to anything,
// and TERM is not "dumb".
bool CanColour(std::FILE* stream);

// CanColour's rule, with what it reads passed in (nullptr: not set).
inline bool ColourAllowed(bool redraw, const char* noColor, const char* term) {
  if (!redraw) return false;
  if (noColor != nullptr && *noColor != '\0') return false;
  return term == nullptr || std::string(term) != "dumb";
}

// The width in columns of the terminal the stream writes to, as it is now;
// 0 when it is no terminal or its width cannot be told.
int TerminalColumns(std::FILE* stream);

// A closed output (a pipe whose reader went away) must never stop an upgrade:
// writes then fail with an error instead of ending the process.
void IgnoreBrokenPipe();

// A file size limit (ulimit -f) met by a write must never end the process
// with a signal: the write fails (EFBIG) and is told like any other. Called
// first thing; the programs the tool starts inherit it.
void IgnoreFileSizeLimitSignal();

// Hands every interrupt request (SIGINT, SIGTERM, SIGHUP) to `onInterrupt`
// on a thread of its own, one call per signal, for as long as the object
// lives. The handler itself only records the signal, so `onInterrupt` may
// take locks and print. A signal taken before the watch ends is handed on
// before it ends; once it has ended, interrupts end the process as
// EndProcessOnInterrupt says (the default actions never come back, so no
// interrupt kills the program by its signal while it shuts down).
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A child of --all or --watch on a system whose console cannot send an
// interrupt to a process group of its own (Windows) is given this flag and
// learns of each interrupt as kInterruptLine on its stdin; the line means
// what a terminal's Ctrl-C means. Elsewhere children get signals, and the
// flag changes nothing.
inline constexpr char kInterruptsOnStdinFlag[] = "--interrupts-on-stdin";
inline constexpr char kInterruptLine[] = "interrupt";
// Starts reading stdin for kInterruptLine (on a thread of its own); each one
// is handled as a console interrupt is.
void TakeInterruptsFromStdin();

// From now until the process ends, an interrupt request no longer reaches a
// watch: it writes `toStdout` and `toStderr` as they stand (the result, told
// as interrupted) and ends the process at once with status 130. A program
// calls it as soon as its result is out; calling it again replaces the texts.
void EndProcessOnInterrupt(std::string toStdout, std::string toStderr);
// Whether EndProcessOnInterrupt has been called.
bool InterruptsEndProcess();

}  // namespace kez::cli
