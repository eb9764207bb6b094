// The main window's geometry, free of any toolkit: the template's items
// (window_template.h) in pixels and the outline that gives the window its
// rounded left corners.
#pragma once

#include <cstdint>
#include <vector>

#include "window_template.h"

namespace kez {

// A rectangle by its top-left corner and size, in client pixels.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t Right() const { return x + width; }    // exclusive
  std::int32_t Bottom() const { return y + height; }  // exclusive
  bool operator==(const PixelRect&) const = default;
};

// The window was laid out in dialog units of an 8-point dialog font. On the
// desktop it was designed for (MS Shell Dlg 8 pt at 96 DPI) the base units are
// 6 x 13 px, and one dialog unit is a quarter of the base width horizontally
// and an eighth of the base height vertically:
//   x px = du * 6 / 4,  y px = du * 13 / 8,  rounded half away from zero as
// the desktop's own conversion does; 226 x 114 du gives 339 x 185 px. Fixed
// pixel values keep the proportions on any desktop, since the background is
// stretched to whatever the client area is. A native dialog converts its own
// template; these values are what the toolkit front ends use.
int DialogUnitsToPixelsX(int du);
int DialogUnitsToPixelsY(int du);
PixelRect DialogUnitsRect(int x, int y, int width, int height);

// The template's control numbers (window_template.h).
inline constexpr int kIdStart = KEZ_CONTROL_START_ID;
inline constexpr int kIdClose = KEZ_CONTROL_CLOSE_ID;
inline constexpr int kIdProgress = KEZ_CONTROL_PROGRESS_ID;
inline constexpr int kIdStatus = KEZ_CONTROL_STATUS_ID;
inline constexpr int kDialogTemplateId = KEZ_DIALOG_TEMPLATE_ID;

// The template's items (window_template.h) in dialog units and in pixels.
namespace dialog_template {
inline constexpr int kWidthDu = KEZ_DIALOG_WIDTH_DU;
inline constexpr int kHeightDu = KEZ_DIALOG_HEIGHT_DU;
struct DuItem {
  int x, y, width, height;
};
inline constexpr DuItem kStartDu{KEZ_CONTROL_START_RECT};
inline constexpr DuItem kCloseDu{KEZ_CONTROL_CLOSE_RECT};
inline constexpr DuItem kProgressDu{KEZ_CONTROL_PROGRESS_RECT};
inline constexpr DuItem kStatusDu{KEZ_CONTROL_STATUS_RECT};

PixelRect ClientRect();       // 339 x 185
PixelRect StartButtonRect();  // the button then takes its picture's size
PixelRect CloseButtonRect();  // likewise
PixelRect ProgressBarRect();
PixelRect StatusLabelRect();
}  // namespace dialog_template

// The window's outline: a rounded rectangle, exclusive of its right and bottom
// edges, with corner ellipses of ellipse x ellipse pixels. A platform with
// rounded-rectangle regions uses it as it is.
struct RoundRectOutline {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t ellipse = 0;
  bool operator==(const RoundRectOutline&) const = default;
};

// The rounded rectangle from (left + 1, top + 1) to (right + 3, bottom - 2)
// with 6 x 6 corner ellipses. Its right side lies beyond the window, so only
// the left corners show rounded; 1 px is trimmed at the left and top and 2 px
// at the bottom.
RoundRectOutline WindowOutline(const PixelRect& client);

// The same outline as a union of rectangles, for platforms whose shaped
// windows take plain rectangles: the body, and the two rows nearest each
// horizontal edge shortened by 2 and 1 pixels at both ends, which is what a
// 6 x 6 corner ellipse leaves.
std::vector<PixelRect> OutlineRectangles(const RoundRectOutline& outline);

}  // namespace kez
