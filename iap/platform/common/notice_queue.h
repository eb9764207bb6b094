// Notices handed from a thread of a source's own to whoever watches the
// source's descriptor: queued under a lock, with a wake-up byte on a channel
// that the system's event loops can watch (a pipe on POSIX systems, a pair of
// loopback sockets on Windows, where event loops watch sockets).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "notice_source.h"

namespace iap {

class NoticeQueue {
 public:
  NoticeQueue();
  ~NoticeQueue();
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  // False when no wake-up channel can be had.
  bool Open();
  // Readable while notices wait; -1 before Open succeeded.
  int Fd() const;
  // From any thread.
  void Push(DeviceNotice notice);
  // What is queued; never blocks.
  std::vector<DeviceNotice> Drain();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
  std::mutex mutex_;
  std::vector<DeviceNotice> queue_;
};

}  // namespace iap
