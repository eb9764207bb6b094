#include "ec_static.h"

#include <QMoveEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cstdlib>

#include <QStringList>

namespace kez {

void InstallCjkFontSubstitutes() {
  static const bool installed = [] {
    // The faces the label asks for are the desktop's standard CJK fonts on
    // the system the tool came from; elsewhere any CJK face will do.
    const QStringList cjk{QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                          QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                          QStringLiteral("Droid Sans Fallback")};
    const QStringList hei{QStringLiteral("SimHei"), QStringLiteral("WenQuanYi Micro Hei"),
                          QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Droid Sans Fallback")};
    QFont::insertSubstitutions(QStringLiteral("宋体"), cjk);
    QFont::insertSubstitutions(QStringLiteral("SimSun"), cjk.mid(1));
    QFont::insertSubstitutions(QStringLiteral("黑体"), hei);
    QFont::insertSubstitutions(QStringLiteral("SimHei"), hei.mid(1));
    return true;
  }();
  (void)installed;
}

namespace {

// Cuts a UTF-8 face name to the field's size without splitting a character.
std::string FitFaceName(const std::string& name) {
  if (name.size() <= kFaceNameMaxBytes) return name;
  std::size_t end = kFaceNameMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

QFont FontFromSpec(const LabelFontSpec& spec) {
  QFont font(QString::fromStdString(spec.faceName));
  if (spec.height != 0) font.setPixelSize(std::abs(spec.height));
  // Both scales put normal at 400 and bold at 700.
  font.setWeight(static_cast<QFont::Weight>(std::clamp(spec.weight <= 0 ? 400 : spec.weight, 1, 1000)));
  font.setItalic(spec.italic != 0);
  font.setUnderline(spec.underline != 0);
  font.setStrikeOut(spec.strikeOut != 0);
  if ((spec.pitchAndFamily & 0xF0) == 0x10) font.setStyleHint(QFont::Serif);
  return font;
}

CECStatic::CECStatic(QWidget* parent) : QWidget(parent) {
  InstallCjkFontSubstitutes();
  // The background is this widget's own business (or the parent's when
  // transparent); nothing is erased for it.
  setAutoFillBackground(false);
}

CECStatic::~CECStatic() = default;

void CECStatic::PreSubclassWindow() {
  style_ &= ~(kSsCenter | kSsRight);
  style_ |= kSsCenter | kSsCenterImage;
  SetLabelFont(14, QStringLiteral("宋体"), 0, 0);
}

void CECStatic::SetForeColor(const QColor& color) { foreColor_ = color; }

void CECStatic::SetBackColor(const QColor& color) {
  if (!transparent_ && color == backColor_) return;
  transparent_ = false;
  backColor_ = color;
  backBrush_ = QBrush(color);
  update();
}

void CECStatic::SetAlignment(int horizontal, int verticalCentre) {
  switch (horizontal) {
    case 0:
      style_ &= ~(kSsCenter | kSsRight);
      break;
    case 1:
      style_ = (style_ & ~kSsRight) | kSsCenter;
      break;
    case 2:
      style_ = (style_ & ~kSsCenter) | kSsRight;
      break;
    default:
      break;
  }
  if (verticalCentre == 1) {
    style_ |= kSsCenterImage;
  } else {
    style_ &= ~kSsCenterImage;
  }
  update();
}

void CECStatic::SetLabelFont(int height, const QString& faceName, int bold, int underline) {
  labelFont_.reset();
  if (bold != 0) fontSpec_.weight = 700;
  fontSpec_.height = -height;
  fontSpec_.faceName = FitFaceName(faceName.toStdString());
  if (underline != 0) fontSpec_.underline = 1;
  labelFont_ = FontFromSpec(fontSpec_);
  setFont(*labelFont_);
  update();
}

void CECStatic::SetText(const QString& text) {
  InvalidateUnderLabel();
  text_ = text;
  update();
}

int CECStatic::TextFlags() const {
  int flags = 0;
  if (style_ & kSsRight) {
    flags |= Qt::AlignRight;
  } else if (style_ & kSsCenter) {
    flags |= Qt::AlignHCenter;
  } else {
    flags |= Qt::AlignLeft;
  }
  if (style_ & kSsCenterImage) {
    flags |= Qt::AlignVCenter | Qt::TextSingleLine;
  } else {
    flags |= Qt::AlignTop | Qt::TextWordWrap;
  }
  return flags;
}

void CECStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!transparent_) painter.fillRect(rect(), backBrush_);
  painter.setPen(foreColor_);
  painter.setFont(font());
  const int flags = TextFlags();
  if (flags & Qt::TextSingleLine) {
    painter.drawText(rect(), flags, text_);
    return;
  }
  // Wrapped lines are laid out in cells as tall as the font's pixel height,
  // as the label was designed with: the CJK faces that stand in here have a
  // taller line spacing, which would push the second line of a two-line
  // status out of the label.
  const QFontMetrics metrics(font());
  const int pitch = fontSpec_.height != 0 ? std::abs(fontSpec_.height) : metrics.height();
  QTextOption option(static_cast<Qt::Alignment>(flags & Qt::AlignHorizontal_Mask));
  option.setWrapMode(QTextOption::WordWrap);
  QTextLayout layout(text_, font(), this);
  layout.setTextOption(option);
  layout.beginLayout();
  for (int cellTop = 0;; cellTop += pitch) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width());
    // Baseline where a cell of `pitch` pixels leaves room for the descent.
    line.setPosition(QPointF(0, cellTop + pitch - metrics.descent() - line.ascent()));
  }
  layout.endLayout();
  layout.draw(&painter, QPointF(0, 0));
}

void CECStatic::moveEvent(QMoveEvent* event) {
  InvalidateUnderLabel();
  QWidget::moveEvent(event);
}

void CECStatic::InvalidateUnderLabel() {
  if (QWidget* parent = parentWidget()) parent->update(geometry());
}

}  // namespace kez
