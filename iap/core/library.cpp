#include "core/library.h"

#include <chrono>
#include <thread>

#include "core/frame_trace.h"
#include "platform/bus_choice.h"

namespace iap {

namespace {

// What the backend choice depends on: the variable's value and whether it
// names a usable directory right now.
std::string BackendKey(const BusChoice& bus) {
  switch (bus.kind) {
    case BusChoice::Kind::Native: return "native";
    case BusChoice::Kind::Virtual: return "vhid:" + bus.directory;
    case BusChoice::Kind::Unusable: return "unusable:" + bus.directory;
  }
  return "native";
}

}  // namespace

Library& Library::Instance() {
  static Library instance;
  // IAP_TRACE is read once, when the library is first used.
  static const bool traceStarted = (StartFrameTrace(), true);
  (void)traceStarted;
  return instance;
}

HidBackend* Library::Backend() {
  if (backendPinned_) {
    busUnusable_ = false;
    onVirtualBus_ = false;
    return backend_.get();
  }
  const BusChoice bus = ChooseBus();
  busUnusable_ = bus.kind == BusChoice::Kind::Unusable;
  onVirtualBus_ = bus.kind == BusChoice::Kind::Virtual;
  std::string key = BackendKey(bus);
  if (!backendMade_ || key != backendKey_) {
    backend_ = CreateDefaultBackend();
    backendKey_ = std::move(key);
    backendMade_ = true;
  }
  return backend_.get();
}

void Library::Pause(int ms) {
  if (ms <= 0) return;
  if (pause_) {
    pause_(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Library::SetPauseForTesting(std::function<void(int)> pause) { pause_ = std::move(pause); }

void Library::SetBackendForTesting(std::unique_ptr<HidBackend> backend) {
  backendPinned_ = backend != nullptr;
  backend_ = std::move(backend);
  backendMade_ = false;
}

}  // namespace iap
