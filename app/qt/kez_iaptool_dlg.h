// CKEZ_IAPToolDlg: the tool's one window on Qt. A frameless, fixed-size panel
// with the status label, the progress bar, the Start button and the close
// button. It is a front end over the dialog core (app/dialog_core.h), which
// decides everything and is the engine's UI seam; this class draws, holds the
// widgets and the timer, and hands the events over.
#pragma once

#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QSize>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "anchor_layout.h"
#include "dialog_core.h"
#include "ec_static.h"
#include "message_presenter.h"
#include "picture_button.h"
#include "notice_source.h"
#include "package_state.h"
#include "resources.h"
#include "iap_api.h"
#include "upgrade_context.h"

namespace kez {

// One anchored control as the core keeps it, with its widget.
struct tagCONTROL {
  QPointer<QWidget> control;
  AnchorRect rect;
  AnchorPercents percents;
};

class CKEZ_IAPToolDlg : public QWidget, public WindowOperations, private DialogFrontEnd {
  Q_OBJECT

 public:
  using NoticeSourceFactory = std::function<std::unique_ptr<iap::DeviceNoticeSource>()>;

  struct Options {
    // The system's default language; decides the texts until a package says
    // otherwise.
    QLocale systemLocale = QLocale::system();
    // Null: the dialog's own Qt message boxes.
    std::shared_ptr<MessagePresenter> presenter;
    NoticeSourceFactory noticeSourceFactory = iap::CreateDeviceNoticeSource;
    // What ending the program means; null: leave the event loop with code 0.
    std::function<void()> quit;
    // The engine's wait between device searches; null: real sleeping.
    Sleeper sleep;
  };

  CKEZ_IAPToolDlg(PackageState& state, IapApi& iap, const ResourceProvider& resources,
                  Options options);
  ~CKEZ_IAPToolDlg() override;
  CKEZ_IAPToolDlg(const CKEZ_IAPToolDlg&) = delete;
  CKEZ_IAPToolDlg& operator=(const CKEZ_IAPToolDlg&) = delete;

  // The core's initialisation. Runs before the window is shown, so any
  // message box of the package load comes first.
  bool OnInitDialog() { return core_.OnInitDialog(); }

  // The window's operations, as the core carries them out.
  void ShowMessage(const UiMessage& message) override;
  void SetStatusText(const std::string& text) override;
  void SetStartButton(int bitmap, bool enabled) override;
  void SetProgress(ProgressMode mode, int position) override;
  void StopProgressTimer() override;

  // Handlers.
  void OnStart() { core_.OnStart(); }
  void OnClose() { core_.OnClose(); }
  void OnProgressTick() { core_.OnProgressTick(); }
  // One arrival or removal notice of an HID interface.
  void OnDeviceNotice(const iap::DeviceNotice& notice) { core_.OnDeviceNotice(notice); }

  void AnchorControl(QWidget* control, int moveX, int moveY, int growX, int growY);

  // What tests and the application object look at.
  PictureButton& StartButton() { return *startButton_; }
  PictureButton& CloseButton() { return *closeButton_; }
  QProgressBar& ProgressBar() { return *progressBar_; }
  CECStatic& StatusLabel() { return *statusLabel_; }
  DialogCore& Core() { return core_; }
  UpgradeContext& Upgrade() { return core_.Upgrade(); }
  bool ProgressTimerActive() const { return progressTimer_.isActive(); }
  std::uint32_t ProgressValue() const { return core_.ProgressValue(); }
  bool ProgressSunkenEdge() const;
  bool NoticesRegistered() const { return noticeSource_ != nullptr; }
  QSize InitialClientSize() const;
  std::vector<tagCONTROL> AnchorList() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // DialogFrontEnd.
  void RunOnWindowThread(const std::function<void()>& work) override;
  StatusLabelView& Label() override { return *statusLabel_; }
  void ApplyIcon() override;
  void ApplyOutline(const RoundRectOutline& outline) override;
  ClientSize GetClientSize() const override;
  AnchorRect ControlRect(int id) const override;
  bool MoveControl(int id, const AnchorPlacement& placement) override;
  void InvalidateWindow() override { update(); }
  void SetButtonPictures(int id, int upBitmap, int pressedBitmap) override;
  void EnableControl(int id, bool enabled) override;
  bool ControlEnabled(int id) const override;
  void RepaintControl(int id) override;
  void FocusControl(int id) override;
  void SetupProgressBar(const ProgressBarLook& look) override;
  void DropProgressSunkenEdge() override { SetSunkenEdge(false); }
  void SetProgressPosition(int position) override { progressBar_->setValue(position); }
  void StartProgressTimer() override { progressTimer_.start(); }
  void KillProgressTimer() override { progressTimer_.stop(); }
  bool RegisterDeviceNotices() override;
  void PresentMessage(const MessageBoxRule& rule, const UiMessage& message) override;
  void EndProgram() override;

  QWidget* Control(int id) const;
  // The number a widget is anchored under; widgets other than the template's
  // controls get numbers of their own.
  int ControlId(QWidget* control);
  void SetSunkenEdge(bool on);
  void DrainNotices();
  bool OwnsWidget(QObject* object) const;

  Options options_;
  std::shared_ptr<MessagePresenter> presenter_;

  // Members in the order the template binds them.
  CECStatic* statusLabel_ = nullptr;
  PictureButton* startButton_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  PictureButton* closeButton_ = nullptr;

  // Widgets anchored besides the template's controls, by their numbers.
  std::vector<std::pair<int, QPointer<QWidget>>> extraControls_;

  QTimer progressTimer_;

  std::unique_ptr<iap::DeviceNoticeSource> noticeSource_;
  std::unique_ptr<QSocketNotifier> noticeNotifier_;

  // Last: the worker may use everything above until the core is gone.
  DialogCore core_;
};

}  // namespace kez
