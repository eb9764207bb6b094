#include "bus_choice.h"
#include "hid_backend.h"
#include "vhid/vhid_backend.h"
#if defined(_WIN32)
#include "windows/windows_native.h"
#else
#include "linux/linux_backend.h"
#endif

namespace iap {

std::unique_ptr<HidBackend> CreateDefaultBackend() {
  // The virtual bus replaces the native one entirely, so that tests and
  // demonstrations never touch real devices, also when its path is wrong.
  const BusChoice bus = ChooseBus();
  switch (bus.kind) {
    case BusChoice::Kind::Virtual: return CreateVhidBackend(bus.directory);
    case BusChoice::Kind::Unusable: return nullptr;
    case BusChoice::Kind::Native: break;
  }
#if defined(_WIN32)
  return CreateWindowsNativeBackend();
#else
  return CreateLinuxBackend();
#endif
}

}  // namespace iap
