// How the window shows a message box. The real presenter opens a modal Qt box;
// GUI tests put in one that records the box and dismisses it at once.
#pragma once

#include <QLocale>

#include "dialog_core.h"

class QWidget;

namespace kez {

class MessagePresenter {
 public:
  virtual ~MessagePresenter() = default;
  // Shows the box and returns when it has been dismissed. Called on the
  // window's thread; `owner` is null for a box without owner.
  virtual void Present(QWidget* owner, const UiMessage& message) = 0;
};

// Top-most, OK only, no icon, the given caption; modal until dismissed.
class QtMessagePresenter final : public MessagePresenter {
 public:
  // The button says "确定" on a Chinese (PRC) system unless the box asks for
  // English button texts, as the system's own boxes do.
  explicit QtMessagePresenter(QLocale systemLocale);
  void Present(QWidget* owner, const UiMessage& message) override;

 private:
  QLocale systemLocale_;
};

// Chinese (PRC) is the one system language that picks the Chinese texts.
bool IsChinesePrc(const QLocale& locale);

}  // namespace kez
