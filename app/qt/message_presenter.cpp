#include "message_presenter.h"

#include <QMessageBox>
#include <QPushButton>

namespace kez {

bool IsChinesePrc(const QLocale& locale) {
  return locale.language() == QLocale::Chinese && locale.territory() == QLocale::China;
}

QtMessagePresenter::QtMessagePresenter(QLocale systemLocale)
    : systemLocale_(std::move(systemLocale)) {}

void QtMessagePresenter::Present(QWidget* owner, const UiMessage& message) {
  QMessageBox box(owner);
  box.setIcon(QMessageBox::NoIcon);
  box.setWindowTitle(QString::fromStdString(message.caption));
  // The texts are the tool's own, but nothing in them is markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(message.text));
  box.setStandardButtons(QMessageBox::Ok);
  // After everything that could re-create the box's window flags.
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (!message.englishButtons && IsChinesePrc(systemLocale_)) {
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(QStringLiteral("确定"));
  }
  box.exec();
}

}  // namespace kez
