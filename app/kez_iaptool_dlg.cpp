#include "app/kez_iaptool_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QThread>

#include "app/notice_name.h"
#include "app/window_skin.h"
#include "artwork.h"
#include "package/package_loader.h"
#include "upgrade/progress.h"
#include "upgrade/upgrade_worker.h"

namespace kez {

namespace {

constexpr const char* kStatusReadyZh = "正在升级中请勿断电!!";
constexpr const char* kStatusReadyEn = "Please do not unplug the dongle after you click start!!";
constexpr const char* kNoticesFailedZh = "检测设备插拔失败!";
constexpr const char* kNoticesFailedEn = "Detecting device insertion and removal failed!";
constexpr const char* kCaptionError = "Error";

const QColor kProgressBarColor(26, 169, 0);
const QColor kLabelTextColor(255, 255, 255);
const QColor kLabelBackColor(24, 24, 24);

// The bar keeps the sunken edge it starts with until the first download
// restarts it; the property switches between the two looks.
constexpr const char* kSunkenEdgeProperty = "sunkenEdge";
const QString kProgressStyle = QStringLiteral(
    "QProgressBar { background-color: #ffffff; border: 1px solid #000000; }"
    "QProgressBar[sunkenEdge=\"true\"] { border-width: 2px; border-style: inset;"
    "  border-color: #808080 #ffffff #ffffff #808080; }"
    "QProgressBar::chunk { background-color: rgb(26, 169, 0); margin: 0px; }");

QRect ButtonRect(const QRect& templateRect, int upBitmap) {
  const QPixmap picture = art::Bitmap(upBitmap);
  return picture.isNull() ? templateRect : QRect(templateRect.topLeft(), picture.size());
}

}  // namespace

CKEZ_IAPToolDlg::CKEZ_IAPToolDlg(PackageState& state, IapApi& iap,
                                 const ResourceProvider& resources, Options options)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      state_(state),
      iap_(iap),
      resources_(resources),
      options_(std::move(options)),
      presenter_(options_.presenter ? options_.presenter
                                    : std::make_shared<QtMessagePresenter>(options_.systemLocale)),
      upgrade_(state, *this, iap, resources, options_.sleep) {
  setObjectName(QStringLiteral("CKEZ_IAPToolDlg"));
  // No caption is drawn, but task bars and window lists show the title; set
  // explicitly it goes into both X11 title properties (left empty, only the
  // newer one gets the application name).
  setWindowTitle(QStringLiteral("KEZ_IAPTool"));
  const QRect client = dialog_template::ClientRect();
  setFixedSize(client.size());
  // Deliver the size now: a resize left pending until the window is shown
  // would move the anchored controls back to their template rectangles after
  // their pictures had sized them.
  QResizeEvent initialSize(size(), QSize());
  QCoreApplication::sendEvent(this, &initialSize);
  setAttribute(Qt::WA_PendingResizeEvent, false);
  // The dialog itself takes the focus only to hand it on to Start.
  setFocusPolicy(Qt::StrongFocus);

  statusLabel_ = new CECStatic(this);
  statusLabel_->setObjectName(QStringLiteral("status_1003"));
  statusLabel_->setGeometry(dialog_template::StatusLabelRect());
  statusLabel_->SetText(QStringLiteral("就绪..."));

  startButton_ = new PictureButton(this);
  startButton_->setObjectName(QStringLiteral("start_1000"));
  startButton_->setText(QStringLiteral("Start"));
  // The buttons take their pictures' sizes at the template's corners from the
  // start, so that the Start button is anchored with the size it shows.
  startButton_->setGeometry(ButtonRect(dialog_template::StartButtonRect(), art::kStartReady));

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("progress_1002"));
  progressBar_->setGeometry(dialog_template::ProgressBarRect());
  progressBar_->setTextVisible(false);
  progressBar_->setOrientation(Qt::Horizontal);
  progressBar_->setFocusPolicy(Qt::NoFocus);
  progressBar_->setValue(0);

  closeButton_ = new PictureButton(this);
  closeButton_->setObjectName(QStringLiteral("close_1001"));
  closeButton_->setText(QStringLiteral("X"));
  closeButton_->setGeometry(ButtonRect(dialog_template::CloseButtonRect(), art::kCloseUp));

  // Tab order as in the template: Start, then close.
  setTabOrder(startButton_, closeButton_);

  connect(startButton_, &QAbstractButton::clicked, this, [this] { OnStart(); });
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { OnClose(); });

  // The dialog's only timer; it lives on the window's thread.
  progressTimer_.setInterval(kProgressTickPeriod);
  progressTimer_.setTimerType(Qt::CoarseTimer);
  connect(&progressTimer_, &QTimer::timeout, this, [this] { OnProgressTick(); });

  // Space and Escape are seen before any control of this window gets them.
  qApp->installEventFilter(this);
}

CKEZ_IAPToolDlg::~CKEZ_IAPToolDlg() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
  progressTimer_.stop();
  noticeNotifier_.reset();
  noticeSource_.reset();
}

bool CKEZ_IAPToolDlg::OnInitDialog() {
  // 1. Binding the label runs its own set-up.
  statusLabel_->PreSubclassWindow();
  // 2. Icon.
  setWindowIcon(art::AppIcon());
  // 3. Outline.
  setMask(WindowOutline(rect()));
  // 4. Layout: the client size now, and the Start button pinned in place.
  initialClientSize_ = size();
  AnchorControl(startButton_, 0, 0, 0, 0);
  // 5. Message language from the system's default language.
  state_.UiLanguage.store(IsChinesePrc(options_.systemLocale) ? 1 : 0);
  // 6. Close button pictures.
  closeButton_->SetPictures(art::kCloseUp, art::kClosePressed);
  // 7. Progress bar: 0..100, white background, green smooth bar.
  progressBar_->setRange(0, 100);
  progressBar_->setStyleSheet(kProgressStyle);
  SetSunkenEdge(true);
  // 8. Status label: white on near-black, centred, at the top.
  statusLabel_->SetForeColor(kLabelTextColor);
  statusLabel_->SetBackColor(kLabelBackColor);
  statusLabel_->SetAlignment(1, 0);
  SetStatusText(state_.UiLanguage.load() != 0 ? kStatusReadyZh : kStatusReadyEn);
  // 9. The package; a failure has told the user and the window still opens.
  LoadPackage(state_, *this, resources_);
  // 10. Is the device already plugged in?
  InitialDeviceCheck();
  // 11. Hot-plug notices.
  RegisterDeviceNotices();
  // 12. Focus on Start.
  startButton_->setFocus(Qt::OtherFocusReason);
  return true;
}

void CKEZ_IAPToolDlg::InitialDeviceCheck() {
  const PackageSettings& s = state_.Settings;
  const bool present =
      iap_.SearchDevEx(s.PrimaryVid, s.PrimaryPid) != 0 ||
      iap_.SearchDevEx(s.SecondaryVid, s.SecondaryPid) != 0;
  // The window is not shown yet: no repaint.
  ApplyStartButton(present ? kStartReadyBitmap : kStartBlockedBitmap, present, false);
}

void CKEZ_IAPToolDlg::RegisterDeviceNotices() {
  if (options_.noticeSourceFactory) noticeSource_ = options_.noticeSourceFactory();
  if (!noticeSource_ || noticeSource_->Fd() < 0) {
    noticeSource_.reset();
    const bool chinese = state_.UiLanguage.load() != 0;
    ShowMessage(UiMessage{chinese ? kNoticesFailedZh : kNoticesFailedEn, kCaptionError, true,
                          false});
    return;
  }
  noticeNotifier_ =
      std::make_unique<QSocketNotifier>(noticeSource_->Fd(), QSocketNotifier::Read);
  connect(noticeNotifier_.get(), &QSocketNotifier::activated, this, [this] { DrainNotices(); });
}

void CKEZ_IAPToolDlg::DrainNotices() {
  if (!noticeSource_) return;
  for (const iap::DeviceNotice& notice : noticeSource_->ReadNotices()) OnDeviceNotice(notice);
}

void CKEZ_IAPToolDlg::OnDeviceNotice(const iap::DeviceNotice& notice) {
  // During a run the worker owns the button; it checks again at its end.
  if (upgrade_.WorkerActive.load() != 0) return;
  const auto ids = ParseNoticeName(notice.name);
  if (!ids || !IsPackageDevice(*ids, state_.Settings)) return;
  if (notice.kind == iap::DeviceNotice::Kind::Arrival) {
    SetStartButton(kStartReadyBitmap, true);
  } else {
    SetStartButton(kStartBlockedBitmap, false);
  }
}

// ---- UI seam ----------------------------------------------------------------

void CKEZ_IAPToolDlg::OnWindowThread(const std::function<void()>& work) {
  if (QThread::currentThread() == thread()) {
    work();
    return;
  }
  // The worker waits here; nothing on the window's thread ever waits for the
  // worker, so this cannot deadlock.
  QMetaObject::invokeMethod(this, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void CKEZ_IAPToolDlg::ShowMessage(const UiMessage& message) {
  OnWindowThread([this, &message] {
    if (quitting_) return;
    presenter_->Present(message.ownedByDialog ? this : nullptr, message);
  });
}

void CKEZ_IAPToolDlg::SetStatusText(const std::string& text) {
  OnWindowThread([this, &text] { statusLabel_->SetText(QString::fromStdString(text)); });
}

void CKEZ_IAPToolDlg::SetStartButton(int bitmap, bool enabled) {
  OnWindowThread([this, bitmap, enabled] { ApplyStartButton(bitmap, enabled, true); });
}

void CKEZ_IAPToolDlg::ApplyStartButton(int bitmap, bool enabled, bool repaint) {
  startButton_->SetPictures(bitmap, art::kStartPressed);
  startButton_->setEnabled(enabled);
  if (repaint) startButton_->update();
}

void CKEZ_IAPToolDlg::SetProgress(ProgressMode mode, int position) {
  OnWindowThread([this, mode, position] {
    progressTimer_.stop();
    if (mode == ProgressMode::Restart) {
      SetSunkenEdge(false);
      progressBar_->setValue(position);
      progressTimer_.start();
    } else {
      progressBar_->setValue(position);
    }
  });
}

void CKEZ_IAPToolDlg::StopProgressTimer() {
  OnWindowThread([this] { progressTimer_.stop(); });
}

void CKEZ_IAPToolDlg::OnProgressTick() {
  progressValue_ = static_cast<std::uint32_t>(ProgressTickValue(iap_.GetProgress()));
  progressBar_->setValue(static_cast<int>(progressValue_));
}

bool CKEZ_IAPToolDlg::ProgressSunkenEdge() const {
  return progressBar_->property(kSunkenEdgeProperty).toBool();
}

void CKEZ_IAPToolDlg::SetSunkenEdge(bool on) {
  if (progressBar_->property(kSunkenEdgeProperty).isValid() && ProgressSunkenEdge() == on) return;
  progressBar_->setProperty(kSunkenEdgeProperty, on);
  // Style sheets pick property selectors up only when re-polished.
  progressBar_->style()->unpolish(progressBar_);
  progressBar_->style()->polish(progressBar_);
  progressBar_->update();
}

// ---- Commands and keys ------------------------------------------------------

void CKEZ_IAPToolDlg::OnStart() {
  // The engine refuses while a worker runs and reloads the package first.
  kez::OnStart(upgrade_);
}

void CKEZ_IAPToolDlg::OnClose() {
  if (quitting_) return;
  quitting_ = true;
  // Nothing waits for a running worker: the program ends now.
  hide();
  if (options_.quit) {
    options_.quit();
  } else {
    QCoreApplication::exit(0);
  }
}

void CKEZ_IAPToolDlg::closeEvent(QCloseEvent* event) {
  // The window manager's close request ends the program like the close button.
  event->accept();
  OnClose();
}

bool CKEZ_IAPToolDlg::OwnsWidget(QObject* object) const {
  auto* widget = qobject_cast<QWidget*>(object);
  return widget != nullptr && (widget == this || isAncestorOf(widget));
}

bool CKEZ_IAPToolDlg::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) && OwnsWidget(watched)) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Space) {
      // Space never reaches a control: it is the window's Start key, and only
      // while Start is enabled.
      if (type == QEvent::KeyPress && startButton_->isEnabled()) OnStart();
      return true;
    }
    if (key->key() == Qt::Key_Escape && type == QEvent::KeyPress) {
      OnClose();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CKEZ_IAPToolDlg::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (startButton_ != nullptr) startButton_->setFocus(Qt::OtherFocusReason);
}

// ---- Skin and layout --------------------------------------------------------

void CKEZ_IAPToolDlg::paintEvent(QPaintEvent*) {
  // Minimised windows are drawn by the window manager on this platform, so
  // only the normal state paints. The panel is stretched to the client area
  // without smoothing, a plain copy.
  QPainter painter(this);
  const QPixmap background = art::Bitmap(art::kBackground);
  if (!background.isNull()) painter.drawPixmap(rect(), background, background.rect());
}

void CKEZ_IAPToolDlg::AnchorControl(QWidget* control, int moveX, int moveY, int growX,
                                    int growY) {
  if (control == nullptr) return;
  const QRect g = control->geometry();
  anchorList_.push_back(tagCONTROL{
      control, AnchorRect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()},
      AnchorPercents{moveX, moveY, growX, growY}});
}

void CKEZ_IAPToolDlg::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int dx = event->size().width() - initialClientSize_.width();
  const int dy = event->size().height() - initialClientSize_.height();
  for (const tagCONTROL& entry : anchorList_) {
    if (entry.control.isNull()) continue;
    const AnchorPlacement p = AnchoredPlacement(entry.rect, entry.percents, dx, dy);
    entry.control->setGeometry(p.x, p.y, p.width, p.height);
    entry.control->update();
  }
  update();
}

}  // namespace kez
