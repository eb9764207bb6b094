// CECStatic: the status label. Draws its text in its own colour and font,
// either on an opaque background of its own or transparently over whatever
// the window painted under it.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

namespace kez {

// Style bits of a static text control; the label keeps them so that its
// alignment rules stay those of the control it was designed as.
inline constexpr std::uint32_t kSsCenter = 0x0001;
inline constexpr std::uint32_t kSsRight = 0x0002;
inline constexpr std::uint32_t kSsCenterImage = 0x0200;  // one line, centred vertically

// The logical-font description the label's font is made from.
struct LabelFontSpec {
  std::int32_t height = -14;  // negative: character height in pixels
  std::int32_t width = 0;
  std::int32_t escapement = 0;
  std::int32_t orientation = 0;
  std::int32_t weight = 400;
  std::uint8_t italic = 0;
  std::uint8_t underline = 0;
  std::uint8_t strikeOut = 0;
  std::uint8_t charSet = 1;  // default character set
  std::uint8_t outPrecision = 0;
  std::uint8_t clipPrecision = 0;
  std::uint8_t quality = 0;
  std::uint8_t pitchAndFamily = 0x10;  // roman family
  std::string faceName = "黑体";       // UTF-8, at most 31 bytes
};

// Face names fit the 32-byte field with its terminating zero.
inline constexpr std::size_t kFaceNameMaxBytes = 31;

// Makes "宋体" and "黑体" (and their Latin names) resolve to an installed CJK
// face when the desktop lacks them. Idempotent.
void InstallCjkFontSubstitutes();

class CECStatic : public QWidget {
  Q_OBJECT

 public:
  explicit CECStatic(QWidget* parent = nullptr);
  ~CECStatic() override;

  // The set-up when the dialog binds the label: centred on one line, 14 px
  // "宋体", not bold, not underlined.
  void PreSubclassWindow();

  void SetForeColor(const QColor& color);
  // Makes the background opaque in `color`; nothing happens when it already
  // is, but a transparent label turns opaque even in its current colour.
  void SetBackColor(const QColor& color);
  // horizontal: 0 left, 1 centred, 2 right, anything else unchanged;
  // verticalCentre: 1 centres one line vertically, anything else puts the
  // text at the top.
  void SetAlignment(int horizontal, int verticalCentre);
  // Bold and underline only ever switch on: a later call without them keeps
  // them.
  void SetLabelFont(int height, const QString& faceName, int bold, int underline);

  void SetText(const QString& text);
  QString Text() const { return text_; }

  QColor ForeColor() const { return foreColor_; }
  QColor BackColor() const { return backColor_; }
  const QBrush& BackBrush() const { return backBrush_; }
  const std::optional<QFont>& LabelFont() const { return labelFont_; }
  bool Transparent() const { return transparent_; }
  const LabelFontSpec& FontSpec() const { return fontSpec_; }
  std::uint32_t StyleBits() const { return style_; }
  // How the style bits place the text.
  int TextFlags() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  // Has the parent repaint what lies under the label, so that a transparent
  // label never leaves remains of its old text.
  void InvalidateUnderLabel();

  QColor foreColor_{0, 0, 0};
  QColor backColor_{250, 250, 250};
  QBrush backBrush_{QColor(250, 250, 250)};
  std::optional<QFont> labelFont_;
  bool transparent_ = true;
  LabelFontSpec fontSpec_;
  std::uint32_t style_ = 0;  // left-aligned, top
  QString text_;
};

// The Qt font a description asks for.
QFont FontFromSpec(const LabelFontSpec& spec);

}  // namespace kez
