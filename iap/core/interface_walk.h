// The one walk over the present HID interfaces that every search and the
// published view of the bus take: the backend of the bus choice, the port scope,
// the bound on enumerator failures. What the upgrade's interface looks like
// is stated here too, once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/library.h"
#include "core/transport.h"

namespace iap {

// The devices carry their IAP reports on USB interface 4; the searches
// recognise it by this case-sensitive marker in the interface path.
inline constexpr char kIapInterfaceMarker[] = "mi_04";
// Only an interface with reports of the transport's length (kIapReportLength)
// is asked anything.
// An enumerator that fails for another reason than "no more" is skipped past
// index by index; this many failures in a row end the walk, so a broken
// enumerator cannot keep a search going forever.
inline constexpr int kMaxEnumeratorErrorsInARow = 16;

// The interface number a path's first "mi_XX" marker (two lower-case hex
// digits) names; nullopt without one.
std::optional<int> InterfaceNumberOf(const std::string& path);

enum class WalkEnd {
  Finished,  // every interface was visited
  Stopped,   // the visitor asked to stop
  NoBus,     // the bus directory names no usable directory
  NoSet,     // no backend, or it gives no set of interfaces
  Cut,       // the enumerator failed too often in a row, or gave no path
};

// Whether the walk that just ended may have missed interfaces because the
// process or the system ran out of file descriptors.
bool LastWalkShortOfDescriptors(Library& lib);

struct WalkStep {
  HidBackend& backend;
  HidInterfaceSet& set;
  std::uint32_t index;
  const std::string& path;
};

// Visits, in the bus's order, each interface at the port scope (every one
// when it is empty). The visitor returns false to stop the walk.
WalkEnd WalkInterfaces(Library& lib, const std::function<bool(const WalkStep&)>& visit);

}  // namespace iap
