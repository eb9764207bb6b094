// CECStatic: the status label. Draws its text in its own colour and font,
// either on an opaque background of its own or transparently over whatever
// the window painted under it; the rules are the label model's.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

#include "dialog_core.h"
#include "label_model.h"

namespace kez {

// Makes "宋体" and "黑体" (and their Latin names) resolve to an installed CJK
// face when the desktop lacks them. Idempotent.
void InstallCjkFontSubstitutes();

class CECStatic : public QWidget, public StatusLabelView {
  Q_OBJECT

 public:
  explicit CECStatic(QWidget* parent = nullptr);
  ~CECStatic() override;

  // The set-up when the dialog binds the label: centred on one line, 14 px
  // "宋体", not bold, not underlined.
  void PreSubclassWindow() override;

  // The operations of the label model (app/label_model.h), in Qt's types.
  void SetForeColor(const QColor& color);
  void SetBackColor(const QColor& color);
  void SetLabelFont(int height, const QString& faceName, int bold, int underline);

  void SetText(const QString& text);
  QString Text() const { return QString::fromStdString(model_.Text()); }

  // StatusLabelView.
  void SetForeColor(Rgb color) override;
  void SetBackColor(Rgb color) override;
  void SetAlignment(int horizontal, int verticalCentre) override;
  void SetTextUtf8(const std::string& text) override;

  QColor ForeColor() const;
  QColor BackColor() const;
  const QBrush& BackBrush() const { return backBrush_; }
  const std::optional<QFont>& LabelFont() const { return labelFont_; }
  bool Transparent() const { return model_.Transparent(); }
  const LabelFontSpec& FontSpec() const { return model_.FontSpec(); }
  std::uint32_t StyleBits() const { return model_.StyleBits(); }
  const LabelModel& Model() const { return model_; }
  // How the model places the text, as Qt alignment flags.
  int TextFlags() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  // Carries out what the model asks for after an operation.
  void Redraw(unsigned what);
  void InvalidateUnderLabel();

  LabelModel model_;
  QBrush backBrush_{QColor(250, 250, 250)};
  std::optional<QFont> labelFont_;
};

// The Qt font a description asks for.
QFont FontFromSpec(const LabelFontSpec& spec);

}  // namespace kez
