#include "upgrade_worker.h"

#include <string>
#include <system_error>

#include "package_loader.h"
#include "package_check.h"
#include "targets.h"
#include "user_texts.h"
#include "upgrade_observer.h"
#include "upgrade_target.h"

namespace kez {

namespace {

// Holds WorkerActive at 1 for the whole run and clears it as the last step,
// whichever way the run ends.
class ActiveGuard {
 public:
  explicit ActiveGuard(std::atomic<int>& flag) : flag_(flag) { flag_.store(1); }
  ~ActiveGuard() { flag_.store(0); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  std::atomic<int>& flag_;
};

void ReportFailure(UpgradeContext& ctx, const Words& text) {
  ObserverOf(ctx).RunReported(
      RunReport{false, msg::Pick(ctx.state, msg::kStatusFailed), msg::Failure(ctx.state, text)});
}

void ReportSuccess(UpgradeContext& ctx) {
  const PackageState& st = ctx.state;
  std::string text;
  for (const TargetInfo& target : kTargets)
    if (TargetEnabled(st, target)) text += msg::Pick(st, target.successTag);
  text += msg::Pick(st, msg::kSucceeded);

  const bool chinese = st.UiLanguage.load() != 0;
  ObserverOf(ctx).RunReported(
      RunReport{true, msg::Pick(st, msg::kStatusSucceeded),
                UserMessage{text, chinese ? msg::kCaptionTool : msg::kCaptionInfo, chinese}});
}

// The device is held from the first target's search to the end of the last
// target, so that no other program gets it between two targets or while it
// re-enumerates; given back whichever way the run ends.
class DeviceHoldGuard {
 public:
  explicit DeviceHoldGuard(IapApi& iap) : iap_(iap) {}
  ~DeviceHoldGuard() {
    if (asked_) iap_.ReleaseDevice();
  }
  DeviceHoldGuard(const DeviceHoldGuard&) = delete;
  DeviceHoldGuard& operator=(const DeviceHoldGuard&) = delete;

  // False when another program holds the device. A hold the system cannot
  // take leaves each link its own claim, as before.
  bool Take(const std::string& port, long& holderPid) {
    holderPid = 0;
    if (asked_) return true;
    if (iap_.HoldDevice(port, holderPid) == IAPEXT_HOLD_HELD) return false;
    asked_ = true;
    return true;
  }

 private:
  IapApi& iap_;
  bool asked_ = false;
};

// Another program holds the device: the same outcome as a search that found
// it held, and nothing was sent.
TargetOutcome HeldOutcome(UpgradeContext& ctx, TargetType target, long holderPid) {
  TargetOutcome outcome;
  outcome.target = target;
  outcome.step = UpgradeStep::Searching;
  outcome.failure = FailureKind::InUse;
  outcome.holderPid = holderPid;
  UserMessage message = msg::Failure(ctx.state, msg::kDeviceNotConnected);
  outcome.message = message.text;
  if (!message.chinese) message.caption = msg::kCaptionInfo;
  ObserverOf(ctx).TargetTells(target, outcome.step, message);
  return outcome;
}

// An image that did not load or pass its checks: nothing was sent.
TargetOutcome InputOutcome(TargetType target) {
  TargetOutcome outcome;
  outcome.target = target;
  outcome.step = UpgradeStep::Loading;
  outcome.failure = FailureKind::InputRefused;
  outcome.resourceId = DescribeTarget(target).resourceId;
  return outcome;
}

// Keyboard A, keyboard B, dongle; the first failure ends the run.
int RunTargets(UpgradeContext& ctx) {
  PackageState& st = ctx.state;
  UpgradeObserver& observer = ObserverOf(ctx);
  observer.RunBegins();
  // A package that would fail at a later target must not cost the earlier
  // ones their firmware: nothing is sent until every image has passed.
  TargetType refused = TargetType::KeyboardA;
  if (CheckPackage(ctx, &refused) == 0) {
    observer.TargetBegins(refused);
    observer.StepBegins(refused, UpgradeStep::Loading);
    observer.TargetEnds(InputOutcome(refused));
    return 0;
  }
  DeviceHoldGuard hold(ctx.iap);
  for (const TargetInfo& target : kTargets) {
    if (!TargetEnabled(st, target)) continue;
    if (observer.StopBeforeTarget(target.type)) return 0;
    observer.TargetBegins(target.type);
    observer.StepBegins(target.type, UpgradeStep::Loading);
    // For the dongle this loads the package again: a keyboard image may have
    // replaced it in ImageBuffer.
    const PackageLoad load = LoadTargetImage(st, ctx.resources, target);
    observer.ImageLoaded(load);
    if (!load.Ok()) {
      ReportFailure(ctx, target.loadFailed);
      observer.TargetEnds(InputOutcome(target.type));
      return 0;
    }
    long holderPid = 0;
    if (!hold.Take(ctx.devicePort, holderPid)) {
      observer.StepBegins(target.type, UpgradeStep::Searching);
      const TargetOutcome held = HeldOutcome(ctx, target.type, holderPid);
      ReportFailure(ctx, target.upgradeFailed);
      observer.TargetEnds(held);
      return 0;
    }
    TargetOutcome outcome;
    if (UpgradeTarget(ctx, target.type, outcome) == 0) {
      ReportFailure(ctx, target.upgradeFailed);
      observer.TargetEnds(outcome);
      return 0;
    }
    observer.TargetEnds(outcome);
  }
  ReportSuccess(ctx);
  return 1;
}

// After every run the front end learns what is plugged in now.
void RecheckDevice(UpgradeContext& ctx) {
  const PackageSettings& s = ctx.state.Settings;
  const bool present = ctx.iap.SearchDevEx(s.PrimaryVid, s.PrimaryPid) != 0 ||
                       ctx.iap.SearchDevEx(s.SecondaryVid, s.SecondaryPid) != 0;
  ObserverOf(ctx).RunEnds(present);
}

// The package load that precedes a run, told like every other load.
bool LoadForRun(UpgradeContext& ctx) {
  const PackageLoad load = LoadPackage(ctx.state, ctx.resources, LoadExtent::ImageOnly);
  ObserverOf(ctx).ImageLoaded(load);
  return load.Ok();
}

// Claims the right to run a worker. UpgradeBusy alone is not enough: it is
// only set once the first target's sequence begins, so a second Start
// arriving before that would start a second worker.
bool ClaimStart(UpgradeContext& ctx) {
  if (ctx.UpgradeBusy.load() != 0) return false;
  int idle = 0;
  return ctx.WorkerActive.compare_exchange_strong(idle, 1);
}

}  // namespace

Sleeper RealSleeper() {
  return [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
}

UpgradeContext::UpgradeContext(PackageState& stateRef, IapApi& iapRef,
                               const ResourceProvider& resourcesRef, Sleeper sleeper)
    : state(stateRef),
      iap(iapRef),
      resources(resourcesRef),
      sleep(sleeper ? std::move(sleeper) : RealSleeper()) {}

UpgradeContext::~UpgradeContext() {
  if (!workerThread.joinable()) return;
  if (WorkerActive.load() == 0) {
    workerThread.join();
  } else {
    workerThread.detach();
  }
}

int UpgradeWorker(UpgradeContext& ctx) {
  ActiveGuard active(ctx.WorkerActive);
  int result = 0;
  try {
    result = RunTargets(ctx);
  } catch (...) {
    // A failing front end must not take the process down with it; the run
    // counts as failed and the front end still hears how the device is.
    result = 0;
  }
  try {
    RecheckDevice(ctx);
  } catch (...) {
  }
  return result;
}

int OnStart(UpgradeContext& ctx) {
  if (!ClaimStart(ctx)) return 0;
  try {
    if (!LoadForRun(ctx)) {
      ctx.WorkerActive.store(0);
      return 0;
    }
    // A previous worker has cleared WorkerActive as its last step; what is
    // left of it ends at once.
    if (ctx.workerThread.joinable()) ctx.workerThread.join();
    ctx.workerThread = std::thread([&ctx] { UpgradeWorker(ctx); });
  } catch (...) {
    ctx.WorkerActive.store(0);
    return 0;
  }
  return 1;
}

int RunUpgrade(UpgradeContext& ctx) {
  if (!ClaimStart(ctx)) return 0;
  try {
    if (!LoadForRun(ctx)) {
      ctx.WorkerActive.store(0);
      return 0;
    }
  } catch (...) {
    ctx.WorkerActive.store(0);
    return 0;
  }
  return UpgradeWorker(ctx);
}

}  // namespace kez
