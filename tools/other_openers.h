// Other programs that have the package's upgrade interface open. The claim a
// link takes is advisory: such a program can still write to the device and
// reads its replies, so it can turn an upgrade to another target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_select.h"

namespace kez::cli {

struct OtherOpener {
  std::int64_t pid = 0;
  std::string name;  // the process's name as the system gives it; empty when it does not
};

// The processes other than this one that keep an upgrade interface of the
// package's identifiers open (seen open twice, a moment apart), on the bus
// and at the port the library's searches use, as far as the library can tell
// (IapExt_OtherOpeners).
std::vector<OtherOpener> OtherOpenersOf(const PackageIds& ids);

// "process PID (NAME)" for each, in the current language, joined by commas.
std::string DescribeOpeners(const std::vector<OtherOpener>& openers);

// The name of a running process (/proc/PID/comm on Linux); empty when the
// system does not tell. Per system, in tools/system/.
std::string ProcessName(std::int64_t pid);

}  // namespace kez::cli
