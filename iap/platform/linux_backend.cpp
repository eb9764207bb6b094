// Placeholder until the hidraw backend lands: no native devices.
#include "linux_backend.h"

namespace iap {

std::unique_ptr<HidBackend> CreateLinuxBackend() { return nullptr; }
std::unique_ptr<DeviceNoticeSource> CreateUdevNoticeSource() { return nullptr; }

}  // namespace iap
