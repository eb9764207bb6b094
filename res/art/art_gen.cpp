// Draws the window's artwork: the background panel, the Start and close button
// faces and the application icon. Runs at build time; the same fonts give the
// same bytes on every run (no clocks, no randomness, no file metadata).
//
// Usage: kez_art_gen <output-dir>

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QTextStream>

#include <cstdio>

namespace {

// Fixed family so that the output does not depend on the desktop's defaults.
constexpr const char* kFontFamily = "DejaVu Sans";

QFont ArtFont(int pixelSize, bool bold) {
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  font.setHintingPreference(QFont::PreferFullHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

// The tool's emblem: a rounded key cap with an upward arrow (firmware going
// up into the device). Drawn into the square `box`.
void DrawEmblem(QPainter& p, const QRectF& box, const QColor& cap, const QColor& arrow) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  const qreal r = box.width() * 0.22;
  p.setPen(Qt::NoPen);
  p.setBrush(cap);
  p.drawRoundedRect(box, r, r);
  const qreal cx = box.center().x();
  const qreal w = box.width();
  const qreal h = box.height();
  QPainterPath path;
  path.moveTo(cx, box.top() + h * 0.16);
  path.lineTo(box.left() + w * 0.80, box.top() + h * 0.50);
  path.lineTo(box.left() + w * 0.60, box.top() + h * 0.50);
  path.lineTo(box.left() + w * 0.60, box.top() + h * 0.84);
  path.lineTo(box.left() + w * 0.40, box.top() + h * 0.84);
  path.lineTo(box.left() + w * 0.40, box.top() + h * 0.50);
  path.lineTo(box.left() + w * 0.20, box.top() + h * 0.50);
  path.closeSubpath();
  p.setBrush(arrow);
  p.drawPath(path);
  p.restore();
}

QImage NewBitmap(int w, int h) {
  // 24-bit, like the device-independent bitmaps the window was designed with.
  QImage img(w, h, QImage::Format_RGB888);
  img.fill(QColor(0, 0, 0));
  return img;
}

// 133: 361 x 181 background panel with the red title band.
QImage Background() {
  QImage img = NewBitmap(361, 181);
  QPainter p(&img);
  p.fillRect(img.rect(), QColor(29, 24, 25));
  // Title band: a 1-px highlight line, 20 px of band, a 1-px shadow line.
  p.fillRect(QRect(0, 0, 361, 1), QColor(194, 45, 51));
  p.fillRect(QRect(0, 1, 361, 20), QColor(230, 33, 41));
  p.fillRect(QRect(0, 21, 361, 1), QColor(127, 28, 32));
  DrawEmblem(p, QRectF(6, 4, 14, 14), QColor(255, 255, 255), QColor(230, 33, 41));
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setFont(ArtFont(12, true));
  p.setPen(QColor(255, 255, 255));
  p.drawText(QRect(25, 1, 200, 20), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("KEZ_IAPTool"));
  // Frame: light at left and bottom, darker at right (drawn last so the band
  // does not cover it).
  p.fillRect(QRect(0, 0, 1, 181), QColor(175, 174, 174));
  p.fillRect(QRect(0, 180, 361, 1), QColor(199, 197, 198));
  p.fillRect(QRect(360, 0, 1, 181), QColor(109, 105, 106));
  return img;
}

struct Face {
  QColor top;
  QColor bottom;
  QColor border;
  QColor text;
  bool emblem;
};

// 101 x 32 Start button faces.
QImage StartFace(const Face& face) {
  QImage img = NewBitmap(101, 32);
  QPainter p(&img);
  // Corners blend into the dark panel the button sits on.
  p.fillRect(img.rect(), QColor(29, 24, 25));
  p.setRenderHint(QPainter::Antialiasing, true);
  QLinearGradient grad(0, 0, 0, 32);
  grad.setColorAt(0.0, face.top);
  grad.setColorAt(1.0, face.bottom);
  p.setPen(QPen(face.border, 1));
  p.setBrush(grad);
  p.drawRoundedRect(QRectF(0.5, 0.5, 100, 31), 4, 4);
  int textLeft = 0;
  if (face.emblem) {
    DrawEmblem(p, QRectF(12, 8, 16, 16), QColor(255, 255, 255), face.bottom);
    textLeft = 18;
  }
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setFont(ArtFont(15, true));
  p.setPen(face.text);
  p.drawText(QRect(textLeft, 0, 101 - textLeft, 32), Qt::AlignCenter, QStringLiteral("Start"));
  return img;
}

// 17 x 17 close button: a disc with a white cross on the title band's red.
QImage CloseFace(const QColor& disc) {
  QImage img = NewBitmap(17, 17);
  QPainter p(&img);
  p.fillRect(img.rect(), QColor(230, 33, 41));
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(0.5, 0.5, 16, 16));
  p.setPen(QPen(QColor(255, 255, 255), 2.0, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(5.5, 5.5), QPointF(11.5, 11.5));
  p.drawLine(QPointF(11.5, 5.5), QPointF(5.5, 11.5));
  return img;
}

// 136: the application icon, at any square size.
QImage Icon(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  const qreal s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 33, 41));
  p.drawRoundedRect(QRectF(s * 0.03, s * 0.03, s * 0.94, s * 0.94), s * 0.18, s * 0.18);
  // A keyboard: body and three rows of keys.
  const QRectF body(s * 0.14, s * 0.50, s * 0.72, s * 0.34);
  p.setBrush(QColor(255, 255, 255));
  p.drawRoundedRect(body, s * 0.05, s * 0.05);
  p.setBrush(QColor(29, 24, 25));
  const qreal key = s * 0.075;
  const qreal gap = s * 0.03;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 6; ++col) {
      p.drawRect(QRectF(body.left() + s * 0.045 + col * (key + gap),
                        body.top() + s * 0.04 + row * (key + gap), key, key));
    }
  }
  p.drawRect(QRectF(body.left() + s * 0.15, body.top() + s * 0.04 + 2 * (key + gap),
                    body.width() - s * 0.30, key * 0.8));
  // The upgrade arrow above it.
  DrawEmblem(p, QRectF(s * 0.33, s * 0.08, s * 0.34, s * 0.34), QColor(255, 255, 255),
             QColor(230, 33, 41));
  return img;
}

bool Save(const QImage& img, const QDir& dir, const QString& name, const char* format) {
  const QString path = dir.filePath(name);
  if (!img.save(path, format)) {
    std::fprintf(stderr, "kez_art_gen: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

// An icon file holding the images as PNG entries, largest first, which the
// resource compiler takes as icon group entries as they are.
bool SaveIco(const QList<QImage>& images, const QDir& dir, const QString& name) {
  QByteArray out;
  QDataStream ico(&out, QIODevice::WriteOnly);
  ico.setByteOrder(QDataStream::LittleEndian);
  QList<QByteArray> pngs;
  for (const QImage& img : images) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!img.save(&buffer, "PNG")) return false;
    pngs.push_back(png);
  }
  const auto count = static_cast<quint16>(images.size());
  ico << quint16(0) << quint16(1) << count;
  quint32 offset = 6 + 16 * count;
  for (int i = 0; i < images.size(); ++i) {
    const QImage& img = images[i];
    // 0 stands for 256 in the one-byte size fields.
    ico << quint8(img.width() >= 256 ? 0 : img.width())
        << quint8(img.height() >= 256 ? 0 : img.height()) << quint8(0) << quint8(0) << quint16(1)
        << quint16(32) << quint32(pngs[i].size()) << offset;
    offset += static_cast<quint32>(pngs[i].size());
  }
  for (const QByteArray& png : pngs) ico.writeRawData(png.constData(), png.size());
  QFile file(dir.filePath(name));
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size()) {
    std::fprintf(stderr, "kez_art_gen: cannot write %s\n", qPrintable(file.fileName()));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kez_art_gen <output-dir>\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.exists() && !QDir().mkpath(dir.path())) {
    std::fprintf(stderr, "kez_art_gen: cannot create %s\n", argv[1]);
    return 1;
  }
  const Face ready{QColor(92, 170, 240), QColor(20, 94, 186), QColor(12, 58, 120),
                   QColor(255, 255, 255), true};
  const Face blocked{QColor(150, 150, 150), QColor(112, 112, 112), QColor(80, 80, 80),
                     QColor(255, 255, 255), false};
  const Face pressed{QColor(226, 226, 226), QColor(196, 196, 196), QColor(150, 150, 150),
                     QColor(70, 70, 70), false};
  bool ok = true;
  ok &= Save(Background(), dir, QStringLiteral("133.bmp"), "BMP");
  ok &= Save(StartFace(ready), dir, QStringLiteral("156.bmp"), "BMP");
  ok &= Save(StartFace(blocked), dir, QStringLiteral("144.bmp"), "BMP");
  ok &= Save(StartFace(pressed), dir, QStringLiteral("142.bmp"), "BMP");
  ok &= Save(CloseFace(QColor(150, 14, 22)), dir, QStringLiteral("146.bmp"), "BMP");
  ok &= Save(CloseFace(QColor(247, 178, 184)), dir, QStringLiteral("145.bmp"), "BMP");
  ok &= Save(Icon(128), dir, QStringLiteral("136_128.png"), "PNG");
  ok &= Save(Icon(48), dir, QStringLiteral("136_48.png"), "PNG");
  ok &= SaveIco({Icon(128), Icon(48)}, dir, QStringLiteral("136.ico"));
  // The desktop's icon theme sizes, drawn at each size rather than scaled.
  for (int size : {16, 32, 48, 64, 128, 256}) {
    ok &= Save(Icon(size), dir, QStringLiteral("KEZ_IAPTool_%1.png").arg(size), "PNG");
  }
  return ok ? 0 : 1;
}
