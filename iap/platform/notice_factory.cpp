// The virtual bus takes over completely when IAP_VHID_DIR names a directory,
// the same rule the device library follows for its backend.
#include <sys/stat.h>

#include <cstdlib>

#include "linux/linux_backend.h"
#include "notice_source.h"
#include "vhid/vhid_notice_source.h"

namespace iap {

std::unique_ptr<DeviceNoticeSource> CreateDeviceNoticeSource() {
  const char* dir = std::getenv("IAP_VHID_DIR");
  struct stat st {};
  if (dir != nullptr && *dir != '\0' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
    return CreateVhidNoticeSource(dir);
  }
  return CreateUdevNoticeSource();
}

}  // namespace iap
