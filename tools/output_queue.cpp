/*
 * Puts one writer thread between the callers and the output streams. Callers append to a deque
 * under the mutex and Run takes from its front, so texts come out in the order they were put.
 * wake_ tells the writer of work or of quitting; drained_ tells Drain that the deque is empty.
 */
#include "output_queue.h"

namespace kez::cli {

OutputQueue::OutputQueue() : writer_([this] { Run(); }) {}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void OutputQueue::Put(std::FILE* stream, std::string text, bool progress) {
  {
    std::lock_guard lock(mutex_);
    if (progress) {
      // Only progress counts towards the limit: with 16380 bytes held, a 10-byte progress text is
      // dropped, while other text is still queued.
      if (progressBytes_ + text.size() > kProgressBytes) {
        ++dropped_;
        return;
      }
      progressBytes_ += text.size();
    }
    items_.push_back({stream, std::move(text), progress});
  }
  wake_.notify_one();
}

void OutputQueue::Drain() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return items_.empty() && !writing_; });
}

bool OutputQueue::Broken(std::FILE* stream) const {
  std::lock_guard lock(mutex_);
  return stream == stdout ? stdoutBroken_ : stderrBroken_;
}

std::size_t OutputQueue::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void OutputQueue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quit_ || !items_.empty(); });
    if (items_.empty()) break;  // quit with nothing left
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.progress) progressBytes_ -= item.text.size();
    bool& broken = item.stream == stdout ? stdoutBroken_ : stderrBroken_;
    if (!broken) {
      // Set before the lock is let go: the item has already left items_, so without this flag
      // Drain could return while its text is still being written.
      writing_ = true;
      lock.unlock();
      // The only place the reporter's text meets its reader: it may block here.
      const bool failed = std::fputs(item.text.c_str(), item.stream) < 0 ||
                          std::fflush(item.stream) != 0 || std::ferror(item.stream);
      lock.lock();
      writing_ = false;
      if (failed) broken = true;
    }
    if (items_.empty()) drained_.notify_all();
  }
  drained_.notify_all();
}

}  // namespace kez::cli
