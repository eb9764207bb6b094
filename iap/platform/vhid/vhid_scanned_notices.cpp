// The virtual bus's notices on systems without inotify: the directory scan.
#include "vhid_notice_source.h"

namespace iap {

std::unique_ptr<DeviceNoticeSource> CreateVhidNoticeSource(const std::string& dir) {
  return CreateVhidScanNoticeSource(dir, kVhidScanPeriod);
}

}  // namespace iap
