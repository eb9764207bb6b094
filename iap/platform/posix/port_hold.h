// The hold on a device at one port, across link closes and re-enumeration:
// a non-blocking exclusive flock on a lock file named after the port, in a
// folder every claimant of that bus reaches (the virtual bus's directory, or
// the system's lock folder).
#pragma once

#include <memory>
#include <string>

#include "common/port_hold_name.h"
#include "hid_backend.h"

namespace iap {

std::unique_ptr<PortHold> HoldPortIn(const std::string& folder, const std::string& port,
                                     HidDevice::Claim& outcome, long& holderPid);
// Held when another open file description holds the port, without taking it;
// Taken when it is free or the lock file cannot be looked at.
HidDevice::Claim ProbePortIn(const std::string& folder, const std::string& port, long& holderPid);

}  // namespace iap
