// The library's one process-wide state: the device link, the progress counter
// and the HID backend the searches walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/hid_backend.h"

namespace iap {

// The one open HID interface every command talks to.
// Invariant: LinkHandle is either empty or an open interface; closing it
// empties it at once. The report lengths are those of the last candidate
// whose capabilities a search read; they are never reset.
struct DeviceLink {
  std::unique_ptr<HidDevice> LinkHandle;
  std::uint32_t OutputReportLength = 0;
  std::uint32_t InputReportLength = 0;
  // Fixed by the search that opened the link; decides the transfer budgets.
  OpenMode mode = OpenMode::Blocking;
  // The interface path the link was opened on (for the frame trace).
  std::string path;

  bool IsOpen() const { return LinkHandle != nullptr; }
  void Close() { LinkHandle.reset(); }
};

// IapExt_HoldDevice's state. Active with an empty port: pending, bound to the
// port of the first device a search links to.
struct DeviceHold {
  bool active = false;
  std::string port;
  std::unique_ptr<PortHold> lock;  // set once bound to a port the backend can hold
};

class Library {
 public:
  static Library& Instance();

  // Held by every exported function for its whole call, except the readers
  // that must answer while another call runs (the progress counter, the
  // IapExt_* status and abort flags). Without it a search on one thread could
  // close or swap the link under another thread's exchange.
  std::mutex& CallMutex() { return callMutex_; }

  DeviceLink& Link() { return link_; }
  DeviceHold& Hold() { return hold_; }
  // Written by erase, programming, verification and end on the caller's
  // thread, read whole by the window's progress timer on another.
  std::atomic<std::int32_t>& ProgressCounter() { return progress_; }

  // The backend for the next search; nullptr when none can be had. The bus
  // directory (BusDirectory) is judged on every call: when it changes, or
  // starts or stops naming a usable directory, the backend is made anew. A
  // program sets it once before its first search; tests move it between buses.
  HidBackend* Backend();
  // Whether the last Backend() found the bus directory set to something that
  // is not a usable directory (and so gave no backend).
  bool BusUnusable() const { return busUnusable_; }
  // Whether the last Backend() is the virtual bus of the bus directory.
  bool OnVirtualBus() const { return onVirtualBus_; }

  // The settings of IapExt_SetPortScope and IapExt_SetBusDirectory; read and
  // written under CallMutex. Until a program sets one, its environment
  // variable (IAP_PORT, IAP_VHID_DIR) is read in its place at each use, so a
  // program that sets nothing is steered as before.
  void SetPortScope(std::string port) { portScope_ = std::move(port); }
  void SetBusDirectory(std::string directory) { busDirectory_ = std::move(directory); }
  // The one port the searches are confined to; "" for every port.
  std::string PortScope() const;
  // The virtual bus's directory; "" for the system's own bus.
  std::string BusDirectory() const;

  // Pins a backend for in-process tests of the core; nullptr returns to the
  // environment's choice.
  void SetBackendForTesting(std::unique_ptr<HidBackend> backend);

  // The fixed pauses of the commands (before an identification frame, between
  // a frame and its reply, the erase pause). Real sleeps, except in-process
  // harnesses that drive the reply judging thousands of times a second and
  // swap them out here; an empty function restores the real sleep.
  void Pause(int ms);
  void SetPauseForTesting(std::function<void(int)> pause);

  // What the extension exports report (McuProgramIAPExt.h). Plain atomics:
  // the abort flag is set from signal handlers and other threads.
  std::atomic<int>& LastSearchOutcome() { return lastSearchOutcome_; }
  std::atomic<long>& LastSearchHolderPid() { return lastSearchHolderPid_; }
  std::atomic<int>& LastSearchUnanswered() { return lastSearchUnanswered_; }
  std::atomic<int>& LastTransferStatus() { return lastTransferStatus_; }
  std::atomic<bool>& AbortRequested() { return abortRequested_; }

 private:
  Library() = default;

  std::mutex callMutex_;
  DeviceLink link_;
  DeviceHold hold_;
  std::atomic<std::int32_t> progress_{0};
  std::unique_ptr<HidBackend> backend_;
  bool backendMade_ = false;
  bool backendPinned_ = false;
  bool busUnusable_ = false;
  bool onVirtualBus_ = false;
  std::string backendKey_;
  std::optional<std::string> portScope_;
  std::optional<std::string> busDirectory_;
  std::function<void(int)> pause_;
  std::atomic<int> lastSearchOutcome_{1};
  std::atomic<long> lastSearchHolderPid_{0};
  std::atomic<int> lastSearchUnanswered_{0};
  std::atomic<int> lastTransferStatus_{4};
  std::atomic<bool> abortRequested_{false};
};

}  // namespace iap
