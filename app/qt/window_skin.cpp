#include "window_skin.h"

namespace kez {

namespace {

// Multiply then divide, rounding half away from zero.
int MulDivRound(int value, int mul, int div) {
  const long long product = static_cast<long long>(value) * mul;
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
  const int right = client.left() + client.width() + 3;
  const int bottom = client.top() + client.height() - 2;
  constexpr int kCorner = 6;
  const QRect body(left, top, right - left, bottom - top);
  if (body.width() < kCorner || body.height() < kCorner) return QRegion(body);
  // A 6 x 6 corner ellipse leaves the two rows nearest each horizontal edge
  // shortened by 2 and 1 pixels at both ends; the rest is the full rectangle.
  constexpr int kInset[] = {2, 1};
  QRegion region(body.adjusted(0, 2, 0, -2));
  for (int row = 0; row < 2; ++row) {
    const int inset = kInset[row];
    const QRect topRow(body.left() + inset, body.top() + row, body.width() - 2 * inset, 1);
    const QRect bottomRow(body.left() + inset, body.bottom() - row, body.width() - 2 * inset, 1);
    region += topRow;
    region += bottomRow;
  }
  return region;
}

}  // namespace kez
