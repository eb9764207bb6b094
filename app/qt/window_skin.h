// The main window's geometry and outline: the dialog template's items in
// pixels and the shaped region that gives the window its rounded left corners.
#pragma once

#include <QRect>
#include <QRegion>

namespace kez {

// The window was laid out in dialog units of an 8-point dialog font. On the
// desktop it was designed for (MS Shell Dlg 8 pt at 96 DPI) the base units are
// 6 x 13 px, and one dialog unit is a quarter of the base width horizontally
// and an eighth of the base height vertically:
//   x px = du * 6 / 4,  y px = du * 13 / 8,  rounded half away from zero as
// the desktop's own conversion does; 226 x 114 du gives 339 x 185 px. Fixed
// pixel values keep the proportions on any desktop, since the background is
// stretched to whatever the client area is.
int DialogUnitsToPixelsX(int du);
int DialogUnitsToPixelsY(int du);
QRect DialogUnitsRect(int x, int y, int width, int height);

// Template 102, in pixels.
namespace dialog_template {
inline constexpr int kWidthDu = 226;
inline constexpr int kHeightDu = 114;
QRect ClientRect();       // 339 x 185
QRect StartButtonRect();  // control 1000 (the button then takes its picture's size)
QRect CloseButtonRect();  // control 1001 (likewise)
QRect ProgressBarRect();  // control 1002
QRect StatusLabelRect();  // control 1003
}  // namespace dialog_template

// The rounded rectangle from (left + 1, top + 1) to (right + 3, bottom - 2),
// exclusive of its right and bottom edges, with 6 x 6 corner ellipses. Its
// right side lies beyond the window, so only the left corners show rounded;
// 1 px is trimmed at the left and top and 2 px at the bottom.
QRegion WindowOutline(const QRect& client);

}  // namespace kez
