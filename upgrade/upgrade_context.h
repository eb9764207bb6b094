// Everything one upgrade run works with, gathered in one object that the
// window (or the CLI) owns. The engine keeps no globals of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "iap_api.h"
#include "package_state.h"
#include "resources.h"

namespace kez {

// What the engine waits with between device searches. Tests inject one that
// only records the wait.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// std::this_thread::sleep_for.
Sleeper RealSleeper();

// Which image goes to which device; the value is also the device-information
// selector sent with McuProgramIAP_GetDevInfo.
enum class TargetType : std::uint8_t { Dongle = 1, KeyboardA = 2, KeyboardB = 3 };

class UpgradeObserver;

// One per program (tests make their own). The references must outlive the
// context. The two flags are read across threads without a lock:
//  - UpgradeBusy is 1 exactly while UpgradeTarget runs for one target;
//  - WorkerActive is 1 from the moment OnStart commits to starting a worker
//    until the worker's last step; presence tracking leaves the Start button
//    alone while it is set.
struct UpgradeContext {
  UpgradeContext(PackageState& state, IapApi& iap, const ResourceProvider& resources,
                 Sleeper sleep = RealSleeper());
  // Joins a worker that has finished. A worker that still runs is detached:
  // closing the program during an upgrade must end the process right away
  // (std::_Exit) instead of unwinding, since the worker keeps using the
  // references above and may be blocked in its front end (a message box).
  ~UpgradeContext();
  UpgradeContext(const UpgradeContext&) = delete;
  UpgradeContext& operator=(const UpgradeContext&) = delete;

  PackageState& state;
  IapApi& iap;
  const ResourceProvider& resources;
  Sleeper sleep;

  // Set before a run by the front end that follows it (upgrade_observer.h):
  // the engine tells the user nothing in any other way. nullptr follows
  // nothing.
  UpgradeObserver* observer = nullptr;

  // Where the device to upgrade sits, held for the whole run; empty holds
  // the first device found (the window's way).
  std::string devicePort;

  std::atomic<int> UpgradeBusy{0};
  std::atomic<int> WorkerActive{0};

  // The worker thread started by OnStart; only OnStart and the destructor
  // touch it.
  std::thread workerThread;
};

}  // namespace kez
