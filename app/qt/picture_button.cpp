/*
 * Loads two bitmaps by number and paints one of them unscaled at the top-left corner, depending on
 * whether the button is held down.
 */
#include "picture_button.h"

#include <QPainter>

#include "artwork.h"

namespace kez {

PictureButton::PictureButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
}

void PictureButton::SetPictures(int upBitmap, int pressedBitmap) {
  upBitmap_ = upBitmap;
  pressedBitmap_ = pressedBitmap;
  up_ = art::Bitmap(upBitmap);
  pressed_ = art::Bitmap(pressedBitmap);
  // A null up picture leaves the button's previous size.
  if (!up_.isNull()) resize(up_.size());
}

int PictureButton::ShownBitmap() const {
  // Same test as in paintEvent, so the number reported matches the picture drawn.
  return isDown() && !pressed_.isNull() ? pressedBitmap_ : upBitmap_;
}

QSize PictureButton::sizeHint() const { return up_.isNull() ? QSize(16, 16) : up_.size(); }

void PictureButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPixmap& picture = isDown() && !pressed_.isNull() ? pressed_ : up_;
  if (!picture.isNull()) painter.drawPixmap(0, 0, picture);
}

}  // namespace kez
