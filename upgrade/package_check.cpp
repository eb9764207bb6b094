/*
 * Walks kTargets in run order and stops at the first enabled target whose image fails to load or
 * to pass its checks, telling the observer.
 */
#include "package_check.h"

#include "package_loader.h"
#include "targets.h"
#include "user_texts.h"
#include "upgrade_observer.h"
#include "upgrade_target.h"

namespace kez {

int CheckPackage(UpgradeContext& ctx, TargetType* refused) {
  PackageState& st = ctx.state;
  UpgradeObserver& observer = ObserverOf(ctx);
  auto fail = [&](const Words& text) {
    observer.RunReported(
        RunReport{false, msg::Pick(st, msg::kStatusFailed), msg::Failure(st, text)});
    return 0;
  };
  // Each load is told as it happens; the first refusal ends the check.
  auto loaded = [&](const PackageLoad& load) {
    observer.ImageLoaded(load);
    return load.Ok();
  };
  for (const TargetInfo& target : kTargets) {
    if (!TargetEnabled(st, target)) continue;
    // Set before the checks, so after a success it names the last enabled target; it means a
    // refusal only when the result is 0.
    if (refused != nullptr) *refused = target.type;
    // The resource check runs only after a good load.
    if (!loaded(LoadTargetImage(st, ctx.resources, target)) ||
        !loaded(CheckResourceHoldsImage(st, ctx.resources, target.resourceId))) {
      return fail(target.loadFailed);
    }
    if (CheckTargetImage(ctx, target.type) == 0) return fail(target.upgradeFailed);
  }
  return 1;
}

}  // namespace kez
