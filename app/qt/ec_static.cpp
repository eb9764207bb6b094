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
                          QStringLiteral("Noto Sans CJK SC"),
                          QStringLiteral("Droid Sans Fallback")};
    QFont::insertSubstitutions(QStringLiteral("宋体"), cjk);
    QFont::insertSubstitutions(QStringLiteral("SimSun"), cjk.mid(1));
    QFont::insertSubstitutions(QStringLiteral("黑体"), hei);
    QFont::insertSubstitutions(QStringLiteral("SimHei"), hei.mid(1));
    return true;
  }();
  (void)installed;
}

QFont FontFromSpec(const LabelFontSpec& spec) {
  QFont font(QString::fromStdString(spec.faceName));
  if (spec.height != 0) font.setPixelSize(std::abs(spec.height));
  // Both scales put normal at 400 and bold at 700.
  font.setWeight(
      static_cast<QFont::Weight>(std::clamp(spec.weight <= 0 ? 400 : spec.weight, 1, 1000)));
  font.setItalic(spec.italic != 0);
  font.setUnderline(spec.underline != 0);
  font.setStrikeOut(spec.strikeOut != 0);
  if ((spec.pitchAndFamily & 0xF0) == 0x10) font.setStyleHint(QFont::Serif);
  return font;
}

namespace {

QColor ToQColor(Rgb c) { return QColor(c.r, c.g, c.b); }
Rgb ToRgb(const QColor& c) {
  return Rgb{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
             static_cast<std::uint8_t>(c.blue())};
}

}  // namespace

CECStatic::CECStatic(QWidget* parent) : QWidget(parent) {
  InstallCjkFontSubstitutes();
  // The background is this widget's own business (or the parent's when
  // transparent); nothing is erased for it.
  setAutoFillBackground(false);
}

CECStatic::~CECStatic() = default;

void CECStatic::Redraw(unsigned what) {
  if (what & kRecreateFont) {
    labelFont_ = FontFromSpec(model_.FontSpec());
    setFont(*labelFont_);
  }
  if (what & kRedrawUnderLabel) InvalidateUnderLabel();
  if (what & kRedrawLabel) update();
}

void CECStatic::PreSubclassWindow() {
  labelFont_.reset();
  Redraw(model_.PreSubclassWindow());
}

void CECStatic::SetForeColor(Rgb color) { Redraw(model_.SetForeColor(color)); }
void CECStatic::SetForeColor(const QColor& color) { SetForeColor(ToRgb(color)); }

void CECStatic::SetBackColor(Rgb color) {
  const unsigned what = model_.SetBackColor(color);
  if (what != kRedrawNothing) backBrush_ = QBrush(ToQColor(model_.BackColor()));
  Redraw(what);
}
void CECStatic::SetBackColor(const QColor& color) { SetBackColor(ToRgb(color)); }

QColor CECStatic::ForeColor() const { return ToQColor(model_.ForeColor()); }
QColor CECStatic::BackColor() const { return ToQColor(model_.BackColor()); }

void CECStatic::SetAlignment(int horizontal, int verticalCentre) {
  Redraw(model_.SetAlignment(horizontal, verticalCentre));
}

void CECStatic::SetLabelFont(int height, const QString& faceName, int bold, int underline) {
  labelFont_.reset();
  Redraw(model_.SetLabelFont(height, faceName.toStdString(), bold, underline));
}

void CECStatic::SetText(const QString& text) { SetTextUtf8(text.toStdString()); }
void CECStatic::SetTextUtf8(const std::string& text) { Redraw(model_.SetText(text)); }

int CECStatic::TextFlags() const {
  const TextPlacement p = model_.Placement();
  int flags = p.horizontal == HAlign::Right    ? Qt::AlignRight
              : p.horizontal == HAlign::Centre ? Qt::AlignHCenter
                                               : Qt::AlignLeft;
  flags |= p.singleLineCentred ? (Qt::AlignVCenter | Qt::TextSingleLine)
                               : (Qt::AlignTop | Qt::TextWordWrap);
  return flags;
}

void CECStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!model_.Transparent()) painter.fillRect(rect(), backBrush_);
  painter.setPen(ForeColor());
  painter.setFont(font());
  const int flags = TextFlags();
  const QString text = Text();
  if (flags & Qt::TextSingleLine) {
    painter.drawText(rect(), flags, text);
    return;
  }
  // Wrapped lines go in cells of the model's pitch: the CJK faces that stand
  // in here have a taller line spacing, which would push the second line of a
  // two-line status out of the label.
  const QFontMetrics metrics(font());
  const int pitch = model_.LinePitch() != 0 ? model_.LinePitch() : metrics.height();
  QTextOption option(static_cast<Qt::Alignment>(flags & Qt::AlignHorizontal_Mask));
  option.setWrapMode(QTextOption::WordWrap);
  QTextLayout layout(text, font(), this);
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
  Redraw(LabelModel::Moved());
  QWidget::moveEvent(event);
}

void CECStatic::InvalidateUnderLabel() {
  if (QWidget* parent = parentWidget()) parent->update(geometry());
}

}  // namespace kez
