/*
 * Unites the outline's rectangles into one region; no rectangles give an empty region.
 */
#include "window_skin.h"

namespace kez {

QRegion OutlineRegion(const RoundRectOutline& outline) {
  QRegion region;
  for (const PixelRect& r : OutlineRectangles(outline)) region += ToQRect(r);
  return region;
}

}  // namespace kez
