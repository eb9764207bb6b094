// The window's geometry and outline (app/window_geometry.h) in Qt's types.
#pragma once

#include <QRect>
#include <QRegion>

#include "window_geometry.h"

namespace kez {

inline QRect ToQRect(const PixelRect& r) { return QRect(r.x, r.y, r.width, r.height); }

// The outline as a region of plain rectangles.
QRegion OutlineRegion(const RoundRectOutline& outline);

}  // namespace kez
