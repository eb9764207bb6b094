#include "other_openers.h"

namespace kez::cli {

// The library cannot name other openers here (a link does not share the
// interface), so there is no process to name.
std::string ProcessName(std::int64_t) { return {}; }

}  // namespace kez::cli
