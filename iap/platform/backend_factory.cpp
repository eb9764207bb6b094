#include "bus_choice.h"
#include "hid_backend.h"
#include "native.h"
#include "vhid/vhid_backend.h"

namespace iap {

std::unique_ptr<HidBackend> CreateBackend(const BusChoice& bus) {
  // The virtual bus replaces the native one entirely, so that tests and
  // demonstrations never touch real devices, also when its path is wrong.
  switch (bus.kind) {
    case BusChoice::Kind::Virtual: return CreateVhidBackend(bus.directory);
    case BusChoice::Kind::Unusable: return nullptr;
    case BusChoice::Kind::Native: break;
  }
  return CreateNativeBackend();
}

}  // namespace iap
