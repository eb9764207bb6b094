/*
 * Converts the window template from dialog units to Qt pixel rectangles and builds the region that
 * shapes the window. Every template rectangle passes through one rounding helper, with position
 * and size rounded separately. The region starts as a full rectangle and has its corners recut one
 * by one. Nothing here keeps state, so calls can come in any order.
 */
#include "window_skin.h"

namespace kez {

namespace {

// Multiply then divide, rounding half away from zero.
int MulDivRound(int value, int mul, int div) {
  const long long product = static_cast<long long>(value) * mul;
  // Integer division truncates toward zero, so the half must take the product's sign: -1 du across
  // gives (-6 - 2) / 4 = -2.
  const long long half = div / 2;
  return static_cast<int>(product >= 0 ? (product + half) / div : (product - half) / div);
}

}  // namespace

int DialogUnitsToPixelsX(int du) { return MulDivRound(du, 6, 4); }
int DialogUnitsToPixelsY(int du) { return MulDivRound(du, 13, 8); }

QRect DialogUnitsRect(int x, int y, int width, int height) {
  return QRect(DialogUnitsToPixelsX(x), DialogUnitsToPixelsY(y), DialogUnitsToPixelsX(width),
               DialogUnitsToPixelsY(height));
}

namespace dialog_template {
QRect ClientRect() {
  return QRect(0, 0, DialogUnitsToPixelsX(kWidthDu), DialogUnitsToPixelsY(kHeightDu));
}
QRect StartButtonRect() { return DialogUnitsRect(87, 76, 50, 14); }
QRect CloseButtonRect() { return DialogUnitsRect(214, 2, 12, 11); }
QRect ProgressBarRect() { return DialogUnitsRect(21, 56, 188, 10); }
QRect StatusLabelRect() { return DialogUnitsRect(40, 32, 145, 17); }
}  // namespace dialog_template

QRegion WindowOutline(const QRect& client) {
  // Corner coordinates in the exclusive-right/bottom convention.
  const int left = client.left() + 1;
  const int top = client.top() + 1;
  // For a 339 px wide client at 0 this is 342, so the right-hand quarters cover x 339 to 341,
  // outside the client.
  const int right = client.left() + client.width() + 3;
  const int bottom = client.top() + client.height() - 2;
  constexpr int kCorner = 6;
  const QRect body(left, top, right - left, bottom - top);
  if (body.width() < kCorner || body.height() < kCorner) return QRegion(body);
  // The body without its four corner squares, then each corner's quarter of a
  // 6 x 6 ellipse.
  constexpr int kRadius = kCorner / 2;
  QRegion region(body);
  const QRect corners[] = {
      QRect(body.left(), body.top(), kCorner, kCorner),
      QRect(body.right() - kCorner + 1, body.top(), kCorner, kCorner),
      QRect(body.left(), body.bottom() - kCorner + 1, kCorner, kCorner),
      QRect(body.right() - kCorner + 1, body.bottom() - kCorner + 1, kCorner, kCorner),
  };
  for (const QRect& c : corners) {
    const int qx = c.left() == body.left() ? c.left() : c.left() + kRadius;
    const int qy = c.top() == body.top() ? c.top() : c.top() + kRadius;
    const QRect quarter(qx, qy, kRadius, kRadius);
    // Subtract first: adding the arc alone could not remove the body's corner pixels.
    region -= QRegion(quarter);
    region += QRegion(c, QRegion::Ellipse).intersected(QRegion(quarter));
  }
  return region;
}

}  // namespace kez
