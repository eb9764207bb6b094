#include "package_check.h"

#include "package_loader.h"
#include "targets.h"
#include "upgrade_messages.h"
#include "upgrade_target.h"

namespace kez {

int CheckPackage(UpgradeContext& ctx, TargetType* refused) {
  PackageState& st = ctx.state;
  auto fail = [&](const msg::Text& text) {
    ctx.ui.SetStatusText(msg::Pick(st, msg::kStatusFailed));
    ctx.ui.ShowMessage(msg::ErrorBox(st, text));
    return 0;
  };
  for (const TargetInfo& target : kTargets) {
    if (!TargetEnabled(st, target)) continue;
    if (refused != nullptr) *refused = target.type;
    if (LoadTargetImage(st, ctx.ui, ctx.resources, target) == 0 ||
        CheckResourceHoldsImage(st, ctx.ui, ctx.resources, target.resourceId) == 0) {
      return fail(target.loadFailed);
    }
    if (CheckTargetImage(ctx, target.type) == 0) return fail(target.upgradeFailed);
  }
  return 1;
}

}  // namespace kez
