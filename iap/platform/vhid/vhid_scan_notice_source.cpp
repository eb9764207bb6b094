#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/notice_queue.h"
#include "vhid_notice_source.h"
#include "vhid_scan.h"

namespace iap {

namespace {

class VhidScanNoticeSource final : public DeviceNoticeSource {
 public:
  VhidScanNoticeSource(std::string dir, std::chrono::milliseconds period)
      : dir_(std::move(dir)), period_(period) {}

  ~VhidScanNoticeSource() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool Start() {
    if (!queue_.Open()) return false;
    // The first scan before returning: what is there now is known without a
    // notice, and whatever comes after the caller's first look is noticed.
    Compare(/*notify=*/false);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  int Fd() const override { return queue_.Fd(); }
  std::vector<DeviceNotice> ReadNotices() override { return queue_.Drain(); }

 private:
  struct Seen {
    std::string path;
    std::uint16_t tcpPort = 0;
    bool operator==(const Seen&) const = default;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
      lock.unlock();
      Compare(/*notify=*/true);
      lock.lock();
    }
  }

  // Only the scanning thread (and Start, before it runs) touches known_.
  void Compare(bool notify) {
    std::map<std::string, Seen> now;
    // A directory that cannot be listed holds no interface.
    if (const auto scan = Scan(dir_, "")) {
      for (const VhidInterface& i : *scan) now.emplace(i.name, Seen{i.path, i.tcpPort});
    }
    if (notify) {
      for (const auto& [name, seen] : known_) {
        const auto it = now.find(name);
        if (it == now.end() || it->second != seen)
          queue_.Push({DeviceNotice::Kind::Removal, seen.path});
      }
      for (const auto& [name, seen] : now) {
        const auto it = known_.find(name);
        if (it == known_.end() || it->second != seen)
          queue_.Push({DeviceNotice::Kind::Arrival, seen.path});
      }
    }
    known_ = std::move(now);
  }

  const std::string dir_;
  const std::chrono::milliseconds period_;
  NoticeQueue queue_;
  std::map<std::string, Seen> known_;  // NAME -> what it was at the last scan
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceNoticeSource> CreateVhidScanNoticeSource(const std::string& dir,
                                                               std::chrono::milliseconds period) {
  auto source = std::make_unique<VhidScanNoticeSource>(dir, period);
  if (!source->Start()) return nullptr;
  return source;
}

}  // namespace iap
