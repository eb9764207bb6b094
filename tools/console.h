// The few things the command line needs from the operating system's console
// and signals, behind one small interface (system/posix/console.cpp; Windows
// implements the same with its console control handler, system/windows/).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

namespace kez::cli {

// Whether the stream is a terminal (a progress line may be redrawn in place).
bool IsTerminal(std::FILE* stream);

// A closed output (a pipe whose reader went away) must never stop an upgrade:
// writes then fail with an error instead of ending the process.
void IgnoreBrokenPipe();

// Hands every interrupt request (SIGINT, SIGTERM, SIGHUP) to `onInterrupt`
// on a thread of its own, one call per signal, for as long as the object
// lives; the signals' default actions come back when it ends. The handler
// itself only records the signal, so `onInterrupt` may take locks and print.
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

}  // namespace kez::cli
