// The device held for a whole run (IapExt_HoldDevice): one claim on the
// device at its port, across any number of link closes and while it
// re-enumerates there with other identifiers. A device whose port cannot be
// known keeps only the per-link claim.
#pragma once

#include <optional>
#include <string>

#include "core/library.h"

namespace iap {

// IAPEXT_HOLD_*; on IAPEXT_HOLD_HELD, holderPid is the holder's pid where
// the system tells. NULL or "" asks for the port of the next device linked.
int HoldDevice(Library& lib, const char* port, long& holderPid);
void ReleaseDevice(Library& lib);

// Whether this process's hold keeps its searches away from an interface at
// `port` (a bound hold takes only its own port).
bool OutsideHold(Library& lib, const std::optional<std::string>& port);

// Whether another program's hold covers an interface at `port`; never for
// this process's own bound port.
bool HeldElsewhere(Library& lib, HidBackend& backend, const std::optional<std::string>& port,
                   long& holderPid);

// After a search linked a device at `port`: a pending hold is bound to that
// port. False when another program took the port first (holderPid as above).
bool BindPendingHold(Library& lib, HidBackend& backend, const std::optional<std::string>& port,
                     long& holderPid);

}  // namespace iap
