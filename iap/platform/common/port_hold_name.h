// The name of the lock file that holds the device at one port, the same for
// every program on a bus whatever its system.
#pragma once

#include <string>

namespace iap {

// No port string can make it a path elsewhere (bytes outside [A-Za-z0-9._-]
// are escaped; a long port is hashed).
std::string PortHoldFileName(const std::string& port);

}  // namespace iap
