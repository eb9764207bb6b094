// Lookup of the window's artwork by its resource number.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kez::art {

// Background panel and button faces.
inline constexpr int kBackground = 133;
inline constexpr int kStartPressed = 142;
inline constexpr int kStartBlocked = 144;
inline constexpr int kClosePressed = 145;
inline constexpr int kCloseUp = 146;
inline constexpr int kStartReady = 156;
inline constexpr int kAppIcon = 136;

// ":/art/<id>.bmp" for the bitmaps; empty for an unknown id.
QString BitmapPath(int id);

// The bitmap; a null pixmap for an unknown id. Needs a QGuiApplication.
QPixmap Bitmap(int id);

// Icon 136 with its 128 and 48 pixel images.
QIcon AppIcon();

}  // namespace kez::art
