#include "message_presenter.h"

#include <QMessageBox>
#include <QPushButton>

#include "dialog_core.h"

namespace kez {

bool IsChinesePrc(const QLocale& locale) {
  // The Qt form of asking whether the default language is 0x0804.
  return locale.language() == QLocale::Chinese && locale.territory() == QLocale::China;
}

QtMessagePresenter::QtMessagePresenter(QLocale systemLocale)
    : systemLocale_(std::move(systemLocale)) {}

void QtMessagePresenter::Present(QWidget* owner, const UiMessage& message) {
  const MessageBoxRule rule = MessageBoxRuleFor(message);
  QMessageBox box(owner);
  box.setIcon(QMessageBox::NoIcon);
  box.setWindowTitle(QString::fromStdString(message.caption));
  // The texts are the tool's own, but nothing in them is markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(message.text));
  box.setStandardButtons(QMessageBox::Ok);
  // After everything that could re-create the box's window flags.
  box.setWindowFlag(Qt::WindowStaysOnTopHint, rule.topMost);
  // Qt's own button text follows the translations loaded, not the system:
  // write what the system's box would show.
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) {
    ok->setText(QString::fromUtf8(OkButtonText(rule, IsChinesePrc(systemLocale_))));
  }
  box.exec();
}

}  // namespace kez
