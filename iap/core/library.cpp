#include "core/library.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/frame_trace.h"

namespace iap {

namespace {

// What the backend choice depends on: the variable's value and whether it
// names a directory right now.
std::string BackendKey() {
  const char* dir = std::getenv("IAP_VHID_DIR");
  if (dir == nullptr) return "native";
  struct stat st {};
  bool isDir = ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
  return (isDir ? "vhid:" : "native:") + std::string(dir);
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
  if (backendPinned_) return backend_.get();
  std::string key = BackendKey();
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
