// The virtual bus takes over completely when IAP_VHID_DIR is set, the same
// rule the device library follows for its backend: a value that names no
// usable directory gives no notices, never those of the real devices.
#include "bus_choice.h"
#include "native.h"
#include "notice_source.h"
#include "vhid/vhid_notice_source.h"

namespace iap {

std::unique_ptr<DeviceNoticeSource> CreateDeviceNoticeSource() {
  const BusChoice bus = ChooseBus();
  switch (bus.kind) {
    case BusChoice::Kind::Virtual: return CreateVhidNoticeSource(bus.directory);
    case BusChoice::Kind::Unusable: return nullptr;
    case BusChoice::Kind::Native: break;
  }
  return CreateNativeNoticeSource();
}

}  // namespace iap
