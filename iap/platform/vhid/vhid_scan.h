// What both virtual-bus backends share: the directory scan (attribute files
// are read by vhid_attributes.h). Only the connection differs: the interface's SOCK_SEQPACKET socket
// on Linux, its TCP port on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vhid_attributes.h"

namespace iap {

// The interfaces present now, in ascending byte order of NAME; nullopt when
// the directory cannot be listed. An interface counts when NAME.json and the
// connection file of this platform (`connectionSuffix`, e.g. ".sock") are
// both there, or, with an empty suffix, when NAME.json alone is.
std::optional<std::vector<VhidInterface>> Scan(const std::filesystem::path& dir,
                                               const std::string& connectionSuffix);

}  // namespace iap
