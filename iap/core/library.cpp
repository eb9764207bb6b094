#include "core/library.h"

#include <chrono>
#include <thread>

#include "core/frame_trace.h"
#include "platform/bus_choice.h"
#include "platform/environment.h"

namespace iap {

namespace {

// What the backend choice depends on: the directory and whether it names a
// usable directory right now.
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
  // IAP_TRACE is read once, when the library is first used, unless the
  // program chose its trace before that (IapExt_SetTraceFile).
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
  const BusChoice bus = ChooseBus(BusDirectory());
  busUnusable_ = bus.kind == BusChoice::Kind::Unusable;
  onVirtualBus_ = bus.kind == BusChoice::Kind::Virtual;
  std::string key = BackendKey(bus);
  if (!backendMade_ || key != backendKey_) {
    // A link open on the old bus stays open on it until it is closed.
    backend_ = CreateBackend(bus);
    backendKey_ = std::move(key);
    backendMade_ = true;
  }
  return backend_.get();
}

namespace {

std::string SettingOrVariable(const std::optional<std::string>& setting, const char* variable) {
  if (setting) return *setting;
  const char* value = LibrarySetting(variable);
  return value != nullptr ? value : "";
}

}  // namespace

std::string Library::PortScope() const { return SettingOrVariable(portScope_, "IAP_PORT"); }

std::string Library::BusDirectory() const {
  return SettingOrVariable(busDirectory_, "IAP_VHID_DIR");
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
