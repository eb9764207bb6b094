/*
 * Keeps a device's port claimed for this process through the hold stored in Library. That hold is
 * released, pending (active without a lock) or bound (lock and port set). HoldDevice starts either
 * of the last two, and BindPendingHold turns pending into bound once a port is known. OutsideHold
 * and HeldElsewhere judge interfaces against it.
 */
#include "core/device_hold.h"

#include "McuProgramIAPExt.h"

namespace iap {

int HoldDevice(Library& lib, const char* port, long& holderPid) {
  holderPid = 0;
  // Released first, so a refused or failed attempt leaves no hold.
  ReleaseDevice(lib);
  if (port == nullptr || *port == '\0') {
    lib.Hold().active = true;
    return IAPEXT_HOLD_PENDING;
  }
  HidBackend* backend = lib.Backend();
  if (backend == nullptr) return IAPEXT_HOLD_FAILED;
  HidDevice::Claim outcome = HidDevice::Claim::Unavailable;
  std::unique_ptr<PortHold> lock = backend->HoldPort(port, outcome, holderPid);
  if (outcome == HidDevice::Claim::Held) return IAPEXT_HOLD_HELD;
  holderPid = 0;
  if (!lock) return IAPEXT_HOLD_FAILED;
  DeviceHold& hold = lib.Hold();
  hold.active = true;
  hold.port = port;
  hold.lock = std::move(lock);
  return IAPEXT_HOLD_TAKEN;
}

void ReleaseDevice(Library& lib) { lib.Hold() = DeviceHold{}; }

bool OutsideHold(Library& lib, const std::optional<std::string>& port) {
  const DeviceHold& hold = lib.Hold();
  // A pending hold restricts nothing; a bound one also shuts out interfaces whose port is unknown.
  if (!hold.lock) return false;
  return !port || *port != hold.port;
}

bool HeldElsewhere(Library& lib, HidBackend& backend, const std::optional<std::string>& port,
                   long& holderPid) {
  holderPid = 0;
  if (!port) return false;
  const DeviceHold& hold = lib.Hold();
  if (hold.lock && hold.port == *port) return false;
  return backend.ProbePort(*port, holderPid) == HidDevice::Claim::Held;
}

bool BindPendingHold(Library& lib, HidBackend& backend, const std::optional<std::string>& port,
                     long& holderPid) {
  holderPid = 0;
  DeviceHold& hold = lib.Hold();
  if (!hold.active || hold.lock || !port) return true;
  HidDevice::Claim outcome = HidDevice::Claim::Unavailable;
  std::unique_ptr<PortHold> lock = backend.HoldPort(*port, outcome, holderPid);
  // Returns before holderPid is cleared, so the caller gets the pid from HoldPort; the hold stays
  // pending.
  if (outcome == HidDevice::Claim::Held) return false;
  holderPid = 0;
  // A port the system cannot hold leaves the hold pending: the per-link claim
  // is all there is for it.
  if (lock) {
    hold.port = *port;
    hold.lock = std::move(lock);
  }
  return true;
}

}  // namespace iap
