// A button drawn entirely from two pictures: the up picture, shown also when
// the button is focused or disabled, and the pressed picture, shown only
// while the button is held down.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

namespace kez {

class PictureButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit PictureButton(QWidget* parent = nullptr);

  // Loads the two bitmaps by resource number and sizes the button to the up
  // picture. Call on the window's thread only: the pictures must never change
  // while the button is drawn.
  void SetPictures(int upBitmap, int pressedBitmap);

  int UpBitmap() const { return upBitmap_; }
  int PressedBitmap() const { return pressedBitmap_; }
  // The bitmap the button shows in its present state (0 before any picture).
  int ShownBitmap() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int upBitmap_ = 0;
  int pressedBitmap_ = 0;
  QPixmap up_;
  QPixmap pressed_;
};

}  // namespace kez
