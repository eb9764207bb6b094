// Several devices at once on Windows: not yet. The one place that refuses.
#include <cstdio>

#include "exit_codes.h"
#include "upgrade_many.h"

namespace kez::cli {

namespace {

int Refuse() {
  std::fprintf(stderr, "kez-iaptool upgrade: --all and --watch are not available on Windows yet\n");
  return kExitUsage;
}

}  // namespace

int RunUpgradeAll(const ManyOptions&, const ResourceProvider&) { return Refuse(); }

int RunUpgradeWatch(const ManyOptions&, const ResourceProvider&) { return Refuse(); }

}  // namespace kez::cli
