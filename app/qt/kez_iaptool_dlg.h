// CKEZ_IAPToolDlg: the tool's one window. A frameless, fixed-size panel with
// the status label, the progress bar, the Start button and the close button;
// it owns the upgrade context and is the engine's UI seam.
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

#include "app/anchor_layout.h"
#include "app/ec_static.h"
#include "app/message_presenter.h"
#include "app/picture_button.h"
#include "iap/platform/notice_source.h"
#include "package/package_state.h"
#include "package/resources.h"
#include "package/ui_seam.h"
#include "upgrade/iap_api.h"
#include "upgrade/upgrade_context.h"

namespace kez {

// Control numbers of template 102.
inline constexpr int kIdStart = 1000;
inline constexpr int kIdClose = 1001;
inline constexpr int kIdProgress = 1002;
inline constexpr int kIdStatus = 1003;

// One anchored control: its rectangle in client coordinates when it was
// registered and its shares of a size change.
struct tagCONTROL {
  QPointer<QWidget> control;
  AnchorRect rect;
  AnchorPercents percents;
};

class CKEZ_IAPToolDlg : public QWidget, public UiSeam {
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

  // Sets the window up in its fixed order (language, controls, package,
  // device check, notices, focus). Runs before the window is shown, so any
  // message box of the package load comes first.
  bool OnInitDialog();

  // UiSeam: every call is carried out on the window's thread; a call from the
  // worker waits until it has been (a message box until it is dismissed).
  void ShowMessage(const UiMessage& message) override;
  void SetStatusText(const std::string& text) override;
  void SetStartButton(int bitmap, bool enabled) override;
  void SetProgress(ProgressMode mode, int position) override;
  void StopProgressTimer() override;

  // Handlers.
  void OnStart();
  void OnClose();
  void OnProgressTick();
  // One arrival or removal notice of an HID interface.
  void OnDeviceNotice(const iap::DeviceNotice& notice);

  void AnchorControl(QWidget* control, int moveX, int moveY, int growX, int growY);

  // What tests and the application object look at.
  PictureButton& StartButton() { return *startButton_; }
  PictureButton& CloseButton() { return *closeButton_; }
  QProgressBar& ProgressBar() { return *progressBar_; }
  CECStatic& StatusLabel() { return *statusLabel_; }
  UpgradeContext& Upgrade() { return upgrade_; }
  bool ProgressTimerActive() const { return progressTimer_.isActive(); }
  std::uint32_t ProgressValue() const { return progressValue_; }
  bool ProgressSunkenEdge() const;
  bool NoticesRegistered() const { return noticeSource_ != nullptr; }
  QSize InitialClientSize() const { return initialClientSize_; }
  const std::vector<tagCONTROL>& AnchorList() const { return anchorList_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs `work` on the window's thread and returns when it is done.
  void OnWindowThread(const std::function<void()>& work);
  void ApplyStartButton(int bitmap, bool enabled, bool repaint);
  void SetSunkenEdge(bool on);
  void InitialDeviceCheck();
  void RegisterDeviceNotices();
  void DrainNotices();
  bool OwnsWidget(QObject* object) const;

  PackageState& state_;
  IapApi& iap_;
  const ResourceProvider& resources_;
  Options options_;
  std::shared_ptr<MessagePresenter> presenter_;

  // Members in the order the template binds them.
  CECStatic* statusLabel_ = nullptr;
  PictureButton* startButton_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  PictureButton* closeButton_ = nullptr;

  std::vector<tagCONTROL> anchorList_;
  QSize initialClientSize_;

  QTimer progressTimer_;
  std::uint32_t progressValue_ = 0;

  std::unique_ptr<iap::DeviceNoticeSource> noticeSource_;
  std::unique_ptr<QSocketNotifier> noticeNotifier_;

  bool quitting_ = false;

  // Last: the worker may use everything above until the context is gone.
  UpgradeContext upgrade_;
};

}  // namespace kez
