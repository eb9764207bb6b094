#include "kez_iaptool_app.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>

#include "ec_static.h"
#include "kez_iaptool_dlg.h"
#include "resources.h"

namespace kez {

CKEZ_IAPToolApp::CKEZ_IAPToolApp(int& argc, char** argv) : app_(argc, argv) {
  QApplication::setApplicationName(QStringLiteral("KEZ_IAPTool"));
  QApplication::setApplicationVersion(QStringLiteral(KEZ_TOOL_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("KEZ_IAPTool"));
  // The window is skinned throughout; one style keeps the message boxes and
  // the progress bar alike on every desktop.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(fusion);
  }
  InstallCjkFontSubstitutes();
  // The close button decides when the program ends.
  QApplication::setQuitOnLastWindowClosed(false);
}

CKEZ_IAPToolApp::~CKEZ_IAPToolApp() = default;

int CKEZ_IAPToolApp::InitInstance() {
  dialog_ = std::make_unique<CKEZ_IAPToolDlg>(state_, iap_, EmbeddedResources(),
                                              CKEZ_IAPToolDlg::Options{});
  // The window has no caption to drag it by: open it where it is easy to
  // find, in the middle of the screen. Placed before initialisation, because
  // message boxes shown there (a spoilt package) centre on their owner.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = dialog_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    dialog_->move(frame.topLeft());
  }
  dialog_->OnInitDialog();
  dialog_->show();
  dialog_->activateWindow();
  const int code = QApplication::exec();
  if (dialog_->Upgrade().WorkerActive.load() != 0) {
    // A worker is still running (perhaps waiting in a message box): end the
    // process now rather than pull its objects away from under it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  dialog_.reset();
  return code;
}

}  // namespace kez
