// The library's view of the bus as IapExt_EnumerateInterfaces publishes it:
// every interface the searches walk, what they would make of it, and whether
// this process could make it its link.
#pragma once

#include <vector>

#include "McuProgramIAPExt.h"
#include "core/interface_walk.h"
#include "core/library.h"

namespace iap {

struct BusView {
  WalkEnd end = WalkEnd::Finished;
  std::vector<IapExtInterface> entries;  // structSize already set
};

// Walks the bus as a search does. Call with the library's lock held.
BusView ViewBus(Library& lib);

}  // namespace iap
