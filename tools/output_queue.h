// The reporter's way out: lines are handed to a writer thread through a
// bounded queue, so a reader that stalls (a full pipe, a paused terminal)
// never holds the device work or an interrupt. Progress lines are dropped
// while the queue is full; everything else waits its turn, however long.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kez::cli {

class OutputQueue {
 public:
  // Progress text held back at most; beyond it new progress is dropped.
  static constexpr std::size_t kProgressBytes = 16 * 1024;

  OutputQueue();
  ~OutputQueue();  // writes what is queued, then ends the writer
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Never blocks. `progress`: may be dropped when the reader is behind.
  void Put(std::FILE* stream, std::string text, bool progress = false);
  // Until everything put so far is written (or its stream has failed).
  void Drain();
  // Whether a write to the stream failed (its reader went away); the
  // stream is left alone from then on.
  bool Broken(std::FILE* stream) const;
  // How many progress texts were dropped so far.
  std::size_t Dropped() const;

 private:
  struct Item {
    std::FILE* stream;
    std::string text;
    bool progress;
  };
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Item> items_;
  std::size_t progressBytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool quit_ = false;
  bool stdoutBroken_ = false;
  bool stderrBroken_ = false;
  std::thread writer_;
};

}  // namespace kez::cli
