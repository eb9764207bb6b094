/*
 * Converts dialog-template units to pixels and breaks a rounded window outline into plain
 * rectangles. Control rectangles go through DialogUnitsRect, and the outline WindowOutline builds
 * is in the form OutlineRectangles takes. No state is kept, so call order is free.
 */
#include "window_geometry.h"

namespace kez {

namespace {

// Multiply then divide, rounding half away from zero.
int MulDivRound(int value, int mul, int div) {
  // Widened before multiplying so the product cannot overflow int; div must be positive.
  const long long product = static_cast<long long>(value) * mul;
  const long long half = div / 2;
  return static_cast<int>(product >= 0 ? (product + half) / div : (product - half) / div);
}

PixelRect FromDu(const dialog_template::DuItem& item) {
  return DialogUnitsRect(item.x, item.y, item.width, item.height);
}

}  // namespace

// 7 units give 42 / 4 = 10.5, rounded to 11 pixels.
int DialogUnitsToPixelsX(int du) { return MulDivRound(du, 6, 4); }
int DialogUnitsToPixelsY(int du) { return MulDivRound(du, 13, 8); }

PixelRect DialogUnitsRect(int x, int y, int width, int height) {
  // Position and size round separately: x 1 and width 1 each become 2, so the right edge is 4, not
  // 3.
  return PixelRect{DialogUnitsToPixelsX(x), DialogUnitsToPixelsY(y), DialogUnitsToPixelsX(width),
                   DialogUnitsToPixelsY(height)};
}

namespace dialog_template {
PixelRect ClientRect() {
  return PixelRect{0, 0, DialogUnitsToPixelsX(kWidthDu), DialogUnitsToPixelsY(kHeightDu)};
}
PixelRect StartButtonRect() { return FromDu(kStartDu); }
PixelRect CloseButtonRect() { return FromDu(kCloseDu); }
PixelRect ProgressBarRect() { return FromDu(kProgressDu); }
PixelRect StatusLabelRect() { return FromDu(kStatusDu); }
}  // namespace dialog_template

RoundRectOutline WindowOutline(const PixelRect& client) {
  return RoundRectOutline{client.x + 1, client.y + 1, client.Right() + 3, client.Bottom() - 2, 6};
}

std::vector<PixelRect> OutlineRectangles(const RoundRectOutline& o) {
  const PixelRect body{o.left, o.top, o.right - o.left, o.bottom - o.top};
  if (body.width <= 0 || body.height <= 0) return {};
  // Only ellipse 6 has corner insets here; other outlines stay square.
  if (o.ellipse != 6 || body.width < 6 || body.height < 6) return {body};
  constexpr int kInset[] = {2, 1};
  std::vector<PixelRect> rects;
  // A 6 by 6 body gives a 6 by 2 band, then rows 2 and 4 wide at top and bottom, without overlap.
  rects.push_back(PixelRect{body.x, body.y + 2, body.width, body.height - 4});
  for (int row = 0; row < 2; ++row) {
    const int inset = kInset[row];
    rects.push_back(PixelRect{body.x + inset, body.y + row, body.width - 2 * inset, 1});
    rects.push_back(PixelRect{body.x + inset, body.Bottom() - 1 - row, body.width - 2 * inset, 1});
  }
  return rects;
}

}  // namespace kez
