// Which other processes have an interface open, as this user may see it in
// /proc: the readers and writers an advisory claim does not keep out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iap {

// Processes other than this one holding a descriptor that /proc/PID/fd shows
// as `target` (a device node such as "/dev/hidraw3"), in ascending order.
// Processes whose descriptors this user may not read are not seen. nullopt
// when /proc cannot be read.
std::optional<std::vector<std::int64_t>> ProcessesHoldingFile(const std::string& target);

// Processes other than this one connected to the AF_UNIX socket bound at
// `socketPath`, in ascending order. The process that listens there (the
// device's own side, with every connection it accepted) is not counted.
// nullopt when the system cannot tell (no socket diagnostics, no /proc, or
// no socket there).
std::optional<std::vector<std::int64_t>> ProcessesConnectedTo(const std::string& socketPath);

}  // namespace iap
