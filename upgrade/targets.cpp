#include "targets.h"

#include "package_loader.h"

namespace kez {

namespace {

// TargetsBySelector relies on selectors 1 .. N, each naming exactly one row.
constexpr bool EverySelectorOnce() {
  for (std::size_t selector = 1; selector <= kTargets.size(); ++selector) {
    int rows = 0;
    for (const TargetInfo& t : kTargets) rows += TargetSelector(t) == selector ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(EverySelectorOnce());

}  // namespace

PackageLoad LoadTargetImage(PackageState& state, const ResourceProvider& resources,
                            const TargetInfo& target) {
  // The engine reads the header and the image, never the padding after it.
  if (target.keyboardSlot < 0) return LoadPackage(state, resources, LoadExtent::ImageOnly);
  return LoadKeyboardImage(state, resources, target.keyboardSlot, LoadExtent::ImageOnly);
}

}  // namespace kez
