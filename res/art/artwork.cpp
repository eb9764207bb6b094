/*
 * Maps resource numbers to the bitmaps and icon images compiled into the program, checking the
 * number before it becomes a path.
 */
#include "artwork.h"

namespace kez::art {

QString BitmapPath(int id) {
  switch (id) {
    case kBackground:
    case kStartPressed:
    case kStartBlocked:
    case kClosePressed:
    case kCloseUp:
    case kStartReady: return QStringLiteral(":/art/%1.bmp").arg(id);
    // 136 ends here too, since AppIcon takes its images from PNG files.
    default: return {};
  }
}

QPixmap Bitmap(int id) {
  const QString path = BitmapPath(id);
  return path.isEmpty() ? QPixmap() : QPixmap(path);
}

QIcon AppIcon() {
  QIcon icon;
  icon.addFile(QStringLiteral(":/art/136_128.png"), QSize(128, 128));
  icon.addFile(QStringLiteral(":/art/136_48.png"), QSize(48, 48));
  return icon;
}

}  // namespace kez::art
