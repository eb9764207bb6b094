#include "kez_iaptool_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QThread>

#include "window_skin.h"
#include "artwork.h"

namespace kez {

namespace {

// The bar keeps the sunken edge it starts with until the first download
// restarts it; the property switches between the two looks.
constexpr const char* kSunkenEdgeProperty = "sunkenEdge";

QString ProgressStyle(const ProgressBarLook& look) {
  const auto hex = [](Rgb c) { return QColor(c.r, c.g, c.b).name(QColor::HexRgb); };
  return QStringLiteral(
             "QProgressBar { background-color: %1; border: 1px solid #000000; }"
             "QProgressBar[sunkenEdge=\"true\"] { border-width: 2px; border-style: inset;"
             "  border-color: #808080 #ffffff #ffffff #808080; }"
             "QProgressBar::chunk { background-color: %2; margin: 0px; }")
      .arg(hex(look.background), hex(look.bar));
}

QRect ButtonRect(const PixelRect& templateRect, int upBitmap) {
  const QPixmap picture = art::Bitmap(upBitmap);
  const QRect rect = ToQRect(templateRect);
  return picture.isNull() ? rect : QRect(rect.topLeft(), picture.size());
}

// Numbers for anchored widgets that are none of the template's controls.
constexpr int kFirstExtraControl = 0x10000;

}  // namespace

CKEZ_IAPToolDlg::CKEZ_IAPToolDlg(PackageState& state, IapApi& iap,
                                 const ResourceProvider& resources, Options options)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      options_(std::move(options)),
      presenter_(options_.presenter ? options_.presenter
                                    : std::make_shared<QtMessagePresenter>(options_.systemLocale)),
      core_(*this, state, iap, resources,
            DialogCore::Options{IsChinesePrc(options_.systemLocale), options_.sleep}) {
  setObjectName(QStringLiteral("CKEZ_IAPToolDlg"));
  // No caption is drawn, but task bars and window lists show the title; set
  // explicitly it goes into both X11 title properties (left empty, only the
  // newer one gets the application name).
  setWindowTitle(QStringLiteral("KEZ_IAPTool"));
  setFixedSize(ToQRect(dialog_template::ClientRect()).size());
  // Deliver the size now: a resize left pending until the window is shown
  // would move the anchored controls back to their template rectangles after
  // their pictures had sized them.
  QResizeEvent initialSize(size(), QSize());
  QCoreApplication::sendEvent(this, &initialSize);
  setAttribute(Qt::WA_PendingResizeEvent, false);
  // The dialog itself takes the focus only to hand it on to Start.
  setFocusPolicy(Qt::StrongFocus);

  statusLabel_ = new CECStatic(this);
  statusLabel_->setObjectName(QStringLiteral("status_%1").arg(kIdStatus));
  statusLabel_->setGeometry(ToQRect(dialog_template::StatusLabelRect()));
  statusLabel_->SetTextUtf8(kStatusTemplateText);

  startButton_ = new PictureButton(this);
  startButton_->setObjectName(QStringLiteral("start_%1").arg(kIdStart));
  startButton_->setText(QStringLiteral("Start"));
  // The buttons take their pictures' sizes at the template's corners from the
  // start, so that the Start button is anchored with the size it shows.
  startButton_->setGeometry(ButtonRect(dialog_template::StartButtonRect(), kStartReadyBitmap));

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("progress_%1").arg(kIdProgress));
  progressBar_->setGeometry(ToQRect(dialog_template::ProgressBarRect()));
  progressBar_->setTextVisible(false);
  progressBar_->setOrientation(Qt::Horizontal);
  progressBar_->setFocusPolicy(Qt::NoFocus);
  progressBar_->setValue(0);

  closeButton_ = new PictureButton(this);
  closeButton_->setObjectName(QStringLiteral("close_%1").arg(kIdClose));
  closeButton_->setText(QStringLiteral("X"));
  closeButton_->setGeometry(ButtonRect(dialog_template::CloseButtonRect(), kCloseUpBitmap));

  // Tab order as in the template: Start, then close.
  setTabOrder(startButton_, closeButton_);

  connect(startButton_, &QAbstractButton::clicked, this, [this] { core_.OnStart(); });
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { core_.OnClose(); });

  // The dialog's only timer; it lives on the window's thread.
  progressTimer_.setInterval(kProgressTickPeriod);
  progressTimer_.setTimerType(Qt::CoarseTimer);
  connect(&progressTimer_, &QTimer::timeout, this, [this] { core_.OnProgressTick(); });

  // Space and Escape are seen before any control of this window gets them.
  qApp->installEventFilter(this);
}

CKEZ_IAPToolDlg::~CKEZ_IAPToolDlg() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
  progressTimer_.stop();
  noticeNotifier_.reset();
  noticeSource_.reset();
}

// ---- UI seam: the core decides ------------------------------------------------

void CKEZ_IAPToolDlg::ShowMessage(const UiMessage& message) { core_.ShowMessage(message); }
void CKEZ_IAPToolDlg::SetStatusText(const std::string& text) { core_.SetStatusText(text); }
void CKEZ_IAPToolDlg::SetStartButton(int bitmap, bool enabled) {
  core_.SetStartButton(bitmap, enabled);
}
void CKEZ_IAPToolDlg::SetProgress(ProgressMode mode, int position) {
  core_.SetProgress(mode, position);
}
void CKEZ_IAPToolDlg::StopProgressTimer() { core_.StopProgressTimer(); }

// ---- Front end ----------------------------------------------------------------

void CKEZ_IAPToolDlg::RunOnWindowThread(const std::function<void()>& work) {
  if (QThread::currentThread() == thread()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(
      this, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void CKEZ_IAPToolDlg::ApplyIcon() { setWindowIcon(art::AppIcon()); }

void CKEZ_IAPToolDlg::ApplyOutline(const RoundRectOutline& outline) {
  setMask(OutlineRegion(outline));
}

ClientSize CKEZ_IAPToolDlg::GetClientSize() const { return ClientSize{width(), height()}; }

QSize CKEZ_IAPToolDlg::InitialClientSize() const {
  const ClientSize s = core_.InitialClientSize();
  return QSize(s.width, s.height);
}

QWidget* CKEZ_IAPToolDlg::Control(int id) const {
  switch (id) {
    case kIdStart: return startButton_;
    case kIdClose: return closeButton_;
    case kIdProgress: return progressBar_;
    case kIdStatus: return statusLabel_;
    default: break;
  }
  for (const auto& [number, widget] : extraControls_) {
    if (number == id) return widget.data();
  }
  return nullptr;
}

int CKEZ_IAPToolDlg::ControlId(QWidget* control) {
  for (int id : {kIdStart, kIdClose, kIdProgress, kIdStatus}) {
    if (Control(id) == control) return id;
  }
  for (const auto& [number, widget] : extraControls_) {
    if (widget.data() == control) return number;
  }
  const int id = kFirstExtraControl + static_cast<int>(extraControls_.size());
  extraControls_.emplace_back(id, control);
  return id;
}

AnchorRect CKEZ_IAPToolDlg::ControlRect(int id) const {
  const QWidget* control = Control(id);
  if (control == nullptr) return AnchorRect{};
  const QRect g = control->geometry();
  return AnchorRect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

bool CKEZ_IAPToolDlg::MoveControl(int id, const AnchorPlacement& p) {
  QWidget* control = Control(id);
  if (control == nullptr) return false;
  control->setGeometry(p.x, p.y, p.width, p.height);
  control->update();
  return true;
}

void CKEZ_IAPToolDlg::SetButtonPictures(int id, int upBitmap, int pressedBitmap) {
  if (auto* button = qobject_cast<PictureButton*>(Control(id))) {
    button->SetPictures(upBitmap, pressedBitmap);
  }
}

void CKEZ_IAPToolDlg::EnableControl(int id, bool enabled) {
  if (QWidget* control = Control(id)) control->setEnabled(enabled);
}

bool CKEZ_IAPToolDlg::ControlEnabled(int id) const {
  const QWidget* control = Control(id);
  return control != nullptr && control->isEnabled();
}

void CKEZ_IAPToolDlg::RepaintControl(int id) {
  if (QWidget* control = Control(id)) control->update();
}

void CKEZ_IAPToolDlg::FocusControl(int id) {
  if (QWidget* control = Control(id)) control->setFocus(Qt::OtherFocusReason);
}

void CKEZ_IAPToolDlg::SetupProgressBar(const ProgressBarLook& look) {
  progressBar_->setRange(look.low, look.high);
  progressBar_->setStyleSheet(ProgressStyle(look));
  SetSunkenEdge(true);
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

bool CKEZ_IAPToolDlg::RegisterDeviceNotices() {
  if (options_.noticeSourceFactory) noticeSource_ = options_.noticeSourceFactory();
  if (!noticeSource_ || noticeSource_->Fd() < 0) {
    noticeSource_.reset();
    return false;
  }
  noticeNotifier_ = std::make_unique<QSocketNotifier>(noticeSource_->Fd(), QSocketNotifier::Read);
  connect(noticeNotifier_.get(), &QSocketNotifier::activated, this, [this] { DrainNotices(); });
  return true;
}

void CKEZ_IAPToolDlg::DrainNotices() {
  if (!noticeSource_) return;
  for (const iap::DeviceNotice& notice : noticeSource_->ReadNotices()) {
    core_.OnDeviceNotice(notice);
  }
}

void CKEZ_IAPToolDlg::PresentMessage(const MessageBoxRule& rule, const UiMessage& message) {
  presenter_->Present(rule.ownedByDialog ? this : nullptr, message);
}

void CKEZ_IAPToolDlg::EndProgram() {
  hide();
  if (options_.quit) {
    options_.quit();
  } else {
    QCoreApplication::exit(0);
  }
}

// ---- Events -------------------------------------------------------------------

void CKEZ_IAPToolDlg::closeEvent(QCloseEvent* event) {
  // The window manager's close request ends the program like the close button.
  event->accept();
  core_.OnClose();
}

bool CKEZ_IAPToolDlg::OwnsWidget(QObject* object) const {
  auto* widget = qobject_cast<QWidget*>(object);
  return widget != nullptr && (widget == this || isAncestorOf(widget));
}

bool CKEZ_IAPToolDlg::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) && OwnsWidget(watched)) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const DialogKey which = key->key() == Qt::Key_Space    ? DialogKey::Space
                            : key->key() == Qt::Key_Escape ? DialogKey::Escape
                                                           : DialogKey::Other;
    if (which != DialogKey::Other && core_.OnKey(which, type == QEvent::KeyPress)) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void CKEZ_IAPToolDlg::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (startButton_ != nullptr) core_.OnDialogFocus();
}

// ---- Skin and layout ----------------------------------------------------------

void CKEZ_IAPToolDlg::paintEvent(QPaintEvent*) {
  // Minimised windows are drawn by the window manager on this platform, so
  // only the normal state paints. The panel is stretched to the client area
  // without smoothing, a plain copy.
  QPainter painter(this);
  const QPixmap background = art::Bitmap(kBackgroundBitmap);
  if (!background.isNull()) painter.drawPixmap(rect(), background, background.rect());
}

void CKEZ_IAPToolDlg::AnchorControl(QWidget* control, int moveX, int moveY, int growX, int growY) {
  if (control == nullptr) return;
  core_.AnchorControl(ControlId(control), moveX, moveY, growX, growY);
}

std::vector<tagCONTROL> CKEZ_IAPToolDlg::AnchorList() const {
  std::vector<tagCONTROL> list;
  for (const AnchorEntry& entry : core_.AnchorList()) {
    list.push_back(tagCONTROL{Control(entry.control), entry.rect, entry.percents});
  }
  return list;
}

void CKEZ_IAPToolDlg::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  core_.OnSize(event->size().width(), event->size().height());
}

}  // namespace kez
