#include "core/interface_walk.h"

#include <cstdlib>
#include <memory>

namespace iap {

namespace {

// The port scope confines every search to the device at one location, so
// that one process per device can work a bench of identical devices. Read at
// each walk, like the backend choice; empty means no restriction.
std::optional<std::string> PortRestriction(const Library& lib) {
  std::string port = lib.PortScope();
  if (port.empty()) return std::nullopt;
  return port;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<int> InterfaceNumberOf(const std::string& path) {
  for (std::size_t at = path.find("mi_"); at != std::string::npos; at = path.find("mi_", at + 1)) {
    if (at + 5 > path.size()) break;
    const int high = HexDigit(path[at + 3]);
    const int low = HexDigit(path[at + 4]);
    if (high >= 0 && low >= 0) return high * 16 + low;
  }
  return std::nullopt;
}

bool LastWalkShortOfDescriptors(Library& lib) {
  HidBackend* backend = lib.Backend();
  return backend != nullptr && backend->EnumerationShortOfDescriptors();
}

WalkEnd WalkInterfaces(Library& lib, const std::function<bool(const WalkStep&)>& visit) {
  HidBackend* backend = lib.Backend();
  if (backend == nullptr) return lib.BusUnusable() ? WalkEnd::NoBus : WalkEnd::NoSet;
  std::unique_ptr<HidInterfaceSet> set = backend->Enumerate();
  if (set == nullptr) return WalkEnd::NoSet;

  const std::optional<std::string> onlyPort = PortRestriction(lib);
  int errorsInARow = 0;
  for (std::uint32_t index = 0;; ++index) {
    HidInterfaceSet::Step step = set->Interface(index);
    if (step == HidInterfaceSet::Step::NoMore) return WalkEnd::Finished;
    if (step == HidInterfaceSet::Step::Error) {
      if (++errorsInARow >= kMaxEnumeratorErrorsInARow) return WalkEnd::Cut;
      continue;
    }
    errorsInARow = 0;

    std::optional<std::string> path = set->Path(index);
    if (!path) return WalkEnd::Cut;
    // Devices elsewhere are not even opened: another process may be working them.
    if (onlyPort && set->Port(index) != onlyPort) continue;
    if (!visit(WalkStep{*backend, *set, index, *path})) return WalkEnd::Stopped;
  }
}

}  // namespace iap
