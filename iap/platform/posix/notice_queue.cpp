#include "common/notice_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include "posix/unique_fd.h"

namespace iap {

struct NoticeQueue::Channel {
  UniqueFd reader;
  UniqueFd writer;
};

NoticeQueue::NoticeQueue() = default;
NoticeQueue::~NoticeQueue() = default;

bool NoticeQueue::Open() {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  auto channel = std::make_unique<Channel>(Channel{UniqueFd(ends[0]), UniqueFd(ends[1])});
  // pipe and fcntl rather than pipe2: every POSIX system has them.
  for (const UniqueFd* end : {&channel->reader, &channel->writer}) {
    if (::fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0) return false;
    const int flags = ::fcntl(end->get(), F_GETFL);
    if (flags < 0 || ::fcntl(end->get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  }
  channel_ = std::move(channel);
  return true;
}

int NoticeQueue::Fd() const { return channel_ ? channel_->reader.get() : -1; }

void NoticeQueue::Push(DeviceNotice notice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(notice));
  }
  const char wake = 1;
  // A full pipe already holds a wake-up: losing this byte loses nothing.
  if (channel_) {
    [[maybe_unused]] const auto n = ::write(channel_->writer.get(), &wake, 1);
  }
}

std::vector<DeviceNotice> NoticeQueue::Drain() {
  // The wake-up bytes first, then the queue: a notice queued in between
  // leaves a byte behind, which only wakes the caller once more.
  char bytes[64];
  while (channel_ && ::read(channel_->reader.get(), bytes, sizeof bytes) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceNotice> notices;
  notices.swap(queue_);
  return notices;
}

}  // namespace iap
