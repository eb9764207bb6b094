// Upgrading several devices of one package: each device by a child process of
// this same program confined to its port (the library keeps one link per
// process). The same interface on every system; each system's folder under
// system/ implements it (posix/: child_process.h's processes coordinated
// with poll and signals; windows/: a refusal, until Windows has its own).
#pragma once

#include <string>
#include <vector>

#include "device_record.h"
#include "resources.h"

namespace kez::cli {

struct ManyOptions {
  int jobs = 0;         // at most this many children at a time; 0: no limit
  double settle = 3.0;  // --watch: seconds a port must stay empty before it is armed again
  bool json = false;    // merge the children's events, each with its "port"
  bool quiet = false;   // no progress block or lines: each device's result and errors only
  // What every child is given besides --port and --json (the package and
  // image files).
  std::vector<std::string> childArgs;
  // --record: each child is given the file in childArgs; a child that ends
  // without its result is recorded here.
  DeviceRecord* record = nullptr;
};

// upgrade --all: every device of the package present now. Exit 0 when every
// one succeeded, 3 when none is present, 130 after a signal, 1 otherwise.
int RunUpgradeAll(const ManyOptions& options, const ResourceProvider& resources);

// upgrade --watch: upgrades each device as it is plugged in, until a signal;
// then 130 with the tally.
int RunUpgradeWatch(const ManyOptions& options, const ResourceProvider& resources);

}  // namespace kez::cli
