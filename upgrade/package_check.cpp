#include "upgrade/package_check.h"

#include "package/package_loader.h"
#include "upgrade/upgrade_messages.h"
#include "upgrade/upgrade_target.h"

namespace kez {

int CheckPackage(UpgradeContext& ctx, TargetType* refused) {
  PackageState& st = ctx.state;
  const std::array<TargetStep, 3> steps = TargetSteps(st);
  auto fail = [&](const msg::Text& text) {
    ctx.ui.SetStatusText(msg::Pick(st, msg::kStatusFailed));
    ctx.ui.ShowMessage(msg::ErrorBox(st, text));
    return 0;
  };
  for (const TargetStep& step : steps) {
    if (step.enabled.load() == 0) continue;
    if (refused != nullptr) *refused = step.target;
    int loaded = 0;
    int id = kPackageResourceId;
    switch (step.target) {
      case TargetType::KeyboardA:
        loaded = LoadKeyboardImage(st, ctx.ui, ctx.resources, 0);
        id = KeyboardSlotResourceId(0);
        break;
      case TargetType::KeyboardB:
        loaded = LoadKeyboardImage(st, ctx.ui, ctx.resources, 1);
        id = KeyboardSlotResourceId(1);
        break;
      case TargetType::Dongle: loaded = LoadPackage(st, ctx.ui, ctx.resources); break;
    }
    if (loaded == 0 || CheckResourceHoldsImage(st, ctx.ui, ctx.resources, id) == 0) {
      return fail(step.loadFailed);
    }
    if (CheckTargetImage(ctx, step.target) == 0) return fail(step.upgradeFailed);
  }
  return 1;
}

}  // namespace kez
