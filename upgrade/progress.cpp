/*
 * Turns the counter into a bar position: 0 gives 1, 9 and 10 both give 10, and -1 wraps to a huge
 * unsigned value and gives 100.
 */
#include "progress.h"

namespace kez {

int ProgressTickValue(int counter) {
  const auto v = static_cast<unsigned>(counter);
  if (v < 10) return static_cast<int>(v + 1);
  if (v >= 100) return 100;
  return static_cast<int>(v);
}

}  // namespace kez
