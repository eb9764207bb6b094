// The main window driven as a person would: real widgets on the offscreen
// platform, the real device library over a private virtual HID bus with the
// in-process simulator, message boxes recorded and dismissed at once.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ec_static.h"
#include "kez_iaptool_dlg.h"
#include "message_presenter.h"
#include "window_skin.h"
#include "simulator.h"
#include "unscramble.h"
#include "support/map_resources.h"
#include "progress.h"

namespace {

std::filesystem::path g_vhidDir;

using kez::CKEZ_IAPToolDlg;
using kez::UiMessage;

constexpr std::uint16_t kVid = 0x4B45;  // the sample package's identifiers
constexpr std::uint16_t kPrimaryPid = 0x5A01;
constexpr std::uint16_t kSecondaryPid = 0x5A02;

const char* const kSuccessEn =
    "[Firmware][FirmwareB][Dongle][Upgrade successful! please click ok and close the tool]";
const char* const kSuccessZh = "[键盘A][键盘B][Dongle]固件下载成功!";
const char* const kStatusEn = "Please do not unplug the dongle after you click start!!";
const char* const kStatusZh = "正在升级中请勿断电!!";

struct RecordedBox {
  UiMessage message;
  QWidget* owner = nullptr;
};

// Records each box and dismisses it at once; `onPresent` runs while the box
// "is shown" (the worker waits meanwhile).
class RecordingPresenter : public kez::MessagePresenter {
 public:
  void Present(QWidget* owner, const UiMessage& message) override {
    QVERIFY(QThread::currentThread() == qApp->thread());
    boxes.push_back({message, owner});
    if (onPresent) onPresent(message);
  }
  std::vector<RecordedBox> boxes;
  std::function<void(const UiMessage&)> onPresent;
};

// A scripted device library for what needs no bus: presence per identifier
// pair, a progress counter, and an erase that can be held.
class FakeIap : public kez::IapApi {
 public:
  int SearchDevEx(std::uint16_t vid, std::uint16_t pid) override {
    if (vid != kVid) return 0;
    if (pid == kPrimaryPid) return primary.load() ? 1 : 0;
    if (pid == kSecondaryPid) return secondary.load() ? 1 : 0;
    return 0;
  }
  int SearchDevChipType(std::uint8_t, std::uint16_t vid, std::uint16_t pid) override {
    return SearchDevEx(vid, pid);
  }
  int GetFirmwareCnt_KEZ() override { return 1; }
  int GetDevInfo(std::uint8_t, DeviceInfo* info) override {
    *info = DeviceInfo{0, 0, {0x25, 0}};
    return 1;
  }
  int SetDevCHR(std::uint8_t, const std::uint8_t*, std::uint8_t) override { return 1; }
  int SetVIDPID(std::uint16_t, std::uint16_t) override { return 1; }
  int Erase(std::uint16_t, std::uint16_t) override {
    std::unique_lock lock(mutex);
    eraseStarted = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !holdErase; });
    return 1;
  }
  int Program(const std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override {
    return 1;
  }
  int Verify(const std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override { return 1; }
  int End() override { return 1; }
  int GetProgress() override { return progress.load(); }

  void ReleaseErase() {
    std::lock_guard lock(mutex);
    holdErase = false;
    cv.notify_all();
  }

  std::atomic<bool> primary{false};
  std::atomic<bool> secondary{false};
  std::atomic<int> progress{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool holdErase = false;
  bool eraseStarted = false;
};

// The sample package, optionally re-packed with Chinese messages.
const kez::ResourceProvider& Resources(bool chinese) {
  static const kez::test::MapResources chineseResources = [] {
    kez::test::MapResources res;
    for (int id : {kez::kPackageResourceId, kez::kKeyboardAResourceId, kez::kKeyboardBResourceId}) {
      const auto bytes = kez::EmbeddedResources().Find(id);
      std::vector<std::uint8_t> buffer(kez::kImageBufferSize, 0);
      if (bytes) std::copy(bytes->begin(), bytes->end(), buffer.begin());
      if (id == kez::kPackageResourceId) {
        kez::Unscramble(buffer);
        buffer[kez::header::kLanguage] = 1;
        kez::Unscramble(buffer);
      }
      res.Set(id, std::move(buffer));
    }
    return res;
  }();
  return chinese ? static_cast<const kez::ResourceProvider&>(chineseResources)
                 : kez::EmbeddedResources();
}

const kez::ResourceProvider& NoPackage() {
  static const kez::test::MapResources empty;
  return empty;
}

void SaveShot(QWidget& widget, const QString& name) {
  const QString dir = QStringLiteral(KEZ_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  QVERIFY(widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

devsim::DeviceConfig DeviceAt(const std::string& name, std::uint16_t pid, int interfaceNumber = 4) {
  devsim::DeviceConfig config;
  config.name = name;
  config.vendorId = kVid;
  config.productId = pid;
  config.interfaceNumber = interfaceNumber;
  config.product = "KEZ test keyboard";
  devsim::SetChipType(config, 0x25);
  return config;
}

// One window as the program builds it, with the test's recorder in place of
// message boxes and a hook in place of ending the process.
struct Window {
  Window(kez::IapApi& iap, const kez::ResourceProvider& resources, const QLocale& locale,
         CKEZ_IAPToolDlg::NoticeSourceFactory factory = iap::CreateDeviceNoticeSource) {
    CKEZ_IAPToolDlg::Options options;
    options.systemLocale = locale;
    options.presenter = presenter;
    options.noticeSourceFactory = std::move(factory);
    options.quit = [this] { ++quitCalls; };
    options.sleep = [](std::chrono::milliseconds) {};
    dlg = std::make_unique<CKEZ_IAPToolDlg>(state, iap, resources, std::move(options));
    dlg->OnInitDialog();
  }
  ~Window() {
    // A run still going must end before its window does (also after a failed
    // check, when the QTRY macros no longer wait).
    if (!WaitForRunEnd(60000)) qFatal("the upgrade worker did not end");
  }
  bool WaitForRunEnd(int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (dlg->Upgrade().WorkerActive.load() != 0 && timer.elapsed() < timeoutMs) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    QCoreApplication::processEvents();
    return dlg->Upgrade().WorkerActive.load() == 0;
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> out;
    for (const RecordedBox& b : presenter->boxes) out.push_back(b.message.text);
    return out;
  }

  kez::PackageState state;
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
  int quitCalls = 0;
  std::unique_ptr<CKEZ_IAPToolDlg> dlg;
};

}  // namespace

class AppGuiTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void startupWithoutDevice_data();
  void startupWithoutDevice();
  void startupWithDevice_data();
  void startupWithDevice();
  void languageAtStartup_data();
  void languageAtStartup();
  void noticeRegistrationFailure_data();
  void noticeRegistrationFailure();
  void deviceNoticesFromTheBus();
  void deviceNoticeRules_data();
  void deviceNoticeRules();
  void fullUpgradeByClick();
  void fullUpgradeBySpaceInChinese();
  void failingStepShowsItsBoxThenTheNumberedOne();
  void progressDisplay();
  void closeAndEscapeEndTheProgram();
  void focusMovesToStart();
  void startButtonPictures();
  void anchoredResize();
  void proportionsAtScale();
  void statusLabelRules();
  void transparentLabelRepaintsWhatLiesUnder();
  void realMessageBox_data();
  void realMessageBox();
};

// ---- Start-up ---------------------------------------------------------------

void AppGuiTest::startupWithoutDevice_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<bool>("chinesePackage");
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("shot");
  QTest::newRow("english") << "en_US" << false << QString::fromUtf8(kStatusEn)
                           << "idle_no_device_en";
  QTest::newRow("chinese") << "zh_CN" << true << QString::fromUtf8(kStatusZh)
                           << "idle_no_device_zh";
}

void AppGuiTest::startupWithoutDevice() {
  QFETCH(QString, locale);
  QFETCH(bool, chinesePackage);
  QFETCH(QString, status);
  QFETCH(QString, shot);
  kez::LibraryIapApi iap;
  Window w(iap, Resources(chinesePackage), QLocale(locale));
  CKEZ_IAPToolDlg& dlg = *w.dlg;

  // Window: frameless, fixed 226 x 114 dialog units, shaped.
  QVERIFY(dlg.windowFlags() & Qt::FramelessWindowHint);
  QCOMPARE(dlg.size(), QSize(339, 185));
  QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
  QVERIFY(!dlg.windowIcon().isNull());
  const QRegion mask = dlg.mask();
  QVERIFY(!mask.contains(QPoint(0, 50)));    // 1 px trimmed at the left
  QVERIFY(!mask.contains(QPoint(50, 0)));    // and at the top
  QVERIFY(!mask.contains(QPoint(50, 183)));  // 2 px at the bottom
  QVERIFY(mask.contains(QPoint(50, 182)));
  QVERIFY(!mask.contains(QPoint(1, 1)));  // rounded left corners
  QVERIFY(!mask.contains(QPoint(1, 182)));
  QVERIFY(mask.contains(QPoint(338, 1)));  // straight right edge
  QVERIFY(mask.contains(QPoint(338, 182)));
  QVERIFY(mask.contains(QPoint(1, 50)));

  // Controls at the template's places; buttons at their pictures' sizes.
  QCOMPARE(dlg.StartButton().geometry(), QRect(131, 124, 101, 32));
  QCOMPARE(dlg.CloseButton().geometry(), QRect(321, 3, 17, 17));
  QCOMPARE(dlg.ProgressBar().geometry(), QRect(32, 91, 282, 16));
  QCOMPARE(dlg.StatusLabel().geometry(), QRect(60, 52, 218, 28));
  QCOMPARE(dlg.CloseButton().UpBitmap(), 146);
  QCOMPARE(dlg.CloseButton().PressedBitmap(), 145);
  QCOMPARE(dlg.InitialClientSize(), QSize(339, 185));
  QCOMPARE(dlg.AnchorList().size(), std::size_t{1});
  QCOMPARE(dlg.AnchorList()[0].control.data(), static_cast<QWidget*>(&dlg.StartButton()));

  // No device: grey and disabled.
  QCOMPARE(dlg.StartButton().ShownBitmap(), 144);
  QCOMPARE(dlg.StartButton().PressedBitmap(), 142);
  QVERIFY(!dlg.StartButton().isEnabled());

  // Bar: 0..100 at 0, timer stopped, still with its sunken edge.
  QCOMPARE(dlg.ProgressBar().minimum(), 0);
  QCOMPARE(dlg.ProgressBar().maximum(), 100);
  QCOMPARE(dlg.ProgressBar().value(), 0);
  QVERIFY(!dlg.ProgressTimerActive());
  QVERIFY(dlg.ProgressSunkenEdge());

  // Label: white on RGB(24, 24, 24), centred at the top, the package's text.
  const kez::CECStatic& label = dlg.StatusLabel();
  QCOMPARE(label.ForeColor(), QColor(255, 255, 255));
  QCOMPARE(label.BackColor(), QColor(24, 24, 24));
  QVERIFY(!label.Transparent());
  QCOMPARE(label.StyleBits(), kez::kSsCenter);
  QCOMPARE(label.Text(), status);
  QVERIFY(dlg.NoticesRegistered());
  QVERIFY(w.presenter->boxes.empty());

  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  SaveShot(dlg, shot);

  // Space while Start is disabled does nothing, and no control sees it: the
  // close button, focused, would otherwise click.
  dlg.CloseButton().setFocus();
  QSignalSpy closeClicks(&dlg.CloseButton(), &QAbstractButton::clicked);
  QTest::keyClick(&dlg.CloseButton(), Qt::Key_Space);
  QTest::keyClick(&dlg, Qt::Key_Space);
  QCOMPARE(closeClicks.count(), 0);
  QCOMPARE(w.quitCalls, 0);
  QCOMPARE(dlg.Upgrade().WorkerActive.load(), 0);
  QCOMPARE(label.Text(), status);  // no package reload either
  QVERIFY(w.presenter->boxes.empty());
}

void AppGuiTest::startupWithDevice_data() {
  QTest::addColumn<int>("pid");
  QTest::addColumn<int>("interfaceNumber");
  QTest::addColumn<bool>("chinese");
  QTest::addColumn<bool>("ready");
  QTest::addColumn<QString>("shot");
  QTest::newRow("primary") << int(kPrimaryPid) << 4 << false << true << "ready_en";
  QTest::newRow("secondary only") << int(kSecondaryPid) << 4 << true << true << "ready_zh";
  QTest::newRow("interface 2 only") << int(kPrimaryPid) << 2 << false << false << "";
}

void AppGuiTest::startupWithDevice() {
  QFETCH(int, pid);
  QFETCH(int, interfaceNumber);
  QFETCH(bool, chinese);
  QFETCH(bool, ready);
  QFETCH(QString, shot);
  devsim::Simulator sim(g_vhidDir);
  sim.AddDevice(DeviceAt("startup", static_cast<std::uint16_t>(pid), interfaceNumber));
  kez::LibraryIapApi iap;
  Window w(iap, Resources(chinese), QLocale(chinese ? "zh_CN" : "en_US"));
  QCOMPARE(w.dlg->StartButton().ShownBitmap(), ready ? 156 : 144);
  QCOMPARE(w.dlg->StartButton().isEnabled(), ready);
  QCOMPARE(w.dlg->StartButton().size(), QSize(101, 32));
  if (!shot.isEmpty()) {
    w.dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.dlg.get()));
    SaveShot(*w.dlg, shot);
  }
}

void AppGuiTest::languageAtStartup_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<bool>("withPackage");
  QTest::addColumn<QString>("box");  // empty: none
  QTest::addColumn<bool>("boxOwned");
  QTest::addColumn<bool>("englishButtons");
  QTest::addColumn<QString>("status");
  QTest::addColumn<int>("uiLanguage");
  // Before a package is loaded the system language decides; only zh_CN is
  // Chinese.
  QTest::newRow("zh_CN, no package") << "zh_CN" << false << QString::fromUtf8("资源解压失败")
                                     << true << false << QString::fromUtf8(kStatusZh) << 1;
  QTest::newRow("zh_TW, no package") << "zh_TW" << false << "Resource decompression failed!"
                                     << false << true << QString::fromUtf8(kStatusEn) << 0;
  QTest::newRow("en_US, no package") << "en_US" << false << "Resource decompression failed!"
                                     << false << true << QString::fromUtf8(kStatusEn) << 0;
  // An English package turns a Chinese system's status English before the
  // window shows.
  QTest::newRow("zh_CN, English package")
      << "zh_CN" << true << "" << false << false << QString::fromUtf8(kStatusEn) << 0;
}

void AppGuiTest::languageAtStartup() {
  QFETCH(QString, locale);
  QFETCH(bool, withPackage);
  QFETCH(QString, box);
  QFETCH(bool, boxOwned);
  QFETCH(bool, englishButtons);
  QFETCH(QString, status);
  QFETCH(int, uiLanguage);
  FakeIap iap;
  Window w(iap, withPackage ? Resources(false) : NoPackage(), QLocale(locale));
  if (box.isEmpty()) {
    QVERIFY(w.presenter->boxes.empty());
  } else {
    QCOMPARE(w.presenter->boxes.size(), std::size_t{1});
    const RecordedBox& b = w.presenter->boxes[0];
    QCOMPARE(QString::fromStdString(b.message.text), box);
    QCOMPARE(b.message.caption, std::string("Error"));
    QCOMPARE(b.owner, boxOwned ? static_cast<QWidget*>(w.dlg.get()) : nullptr);
    QCOMPARE(b.message.englishButtons, englishButtons);
    // The box came before the window was shown.
    QVERIFY(!w.dlg->isVisible());
  }
  QCOMPARE(w.dlg->StatusLabel().Text(), status);
  QCOMPARE(w.state.UiLanguage.load(), uiLanguage);
  // Without a package nothing is looked for that could be found.
  if (!withPackage) QVERIFY(!w.dlg->StartButton().isEnabled());
}

void AppGuiTest::noticeRegistrationFailure_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<bool>("chinesePackage");
  QTest::addColumn<QString>("text");
  QTest::newRow("english") << "en_US" << false << "Detecting device insertion and removal failed!";
  QTest::newRow("chinese") << "zh_CN" << true << QString::fromUtf8("检测设备插拔失败!");
}

void AppGuiTest::noticeRegistrationFailure() {
  QFETCH(QString, locale);
  QFETCH(bool, chinesePackage);
  QFETCH(QString, text);
  FakeIap iap;
  iap.primary = true;
  Window w(iap, Resources(chinesePackage), QLocale(locale),
           [] { return std::unique_ptr<iap::DeviceNoticeSource>(); });
  QCOMPARE(w.presenter->boxes.size(), std::size_t{1});
  QCOMPARE(QString::fromStdString(w.presenter->boxes[0].message.text), text);
  QCOMPARE(w.presenter->boxes[0].message.caption, std::string("Error"));
  QCOMPARE(w.presenter->boxes[0].owner, static_cast<QWidget*>(w.dlg.get()));
  QVERIFY(!w.dlg->NoticesRegistered());
  // The window goes on with the start-up check's state.
  QVERIFY(w.dlg->StartButton().isEnabled());
  QCOMPARE(w.dlg->StartButton().ShownBitmap(), 156);
}

// ---- Device presence tracking -------------------------------------------------

void AppGuiTest::deviceNoticesFromTheBus() {
  devsim::Simulator sim(g_vhidDir);
  kez::LibraryIapApi iap;
  Window w(iap, Resources(false), QLocale("en_US"));
  CKEZ_IAPToolDlg& dlg = *w.dlg;
  QVERIFY(dlg.NoticesRegistered());
  QVERIFY(!dlg.StartButton().isEnabled());

  // Another interface of the keyboard changes nothing.
  sim.AddDevice(DeviceAt("kbd-if2", kPrimaryPid, 2));
  QTest::qWait(400);
  QVERIFY(!dlg.StartButton().isEnabled());

  devsim::Device& secondary = sim.AddDevice(DeviceAt("kbd-sec", kSecondaryPid));
  QTRY_VERIFY_WITH_TIMEOUT(dlg.StartButton().isEnabled(), 5000);
  QCOMPARE(dlg.StartButton().ShownBitmap(), 156);
  secondary.Unplug();
  QTRY_VERIFY_WITH_TIMEOUT(!dlg.StartButton().isEnabled(), 5000);
  QCOMPARE(dlg.StartButton().ShownBitmap(), 144);

  // Removing the primary while the secondary is still plugged disables Start:
  // no search is made on a notice.
  devsim::Device& primary = sim.AddDevice(DeviceAt("kbd-pri", kPrimaryPid));
  QTRY_VERIFY_WITH_TIMEOUT(dlg.StartButton().isEnabled(), 5000);
  secondary.Plug();
  QTest::qWait(300);
  primary.Unplug();
  QTRY_VERIFY_WITH_TIMEOUT(!dlg.StartButton().isEnabled(), 5000);
}

void AppGuiTest::deviceNoticeRules_data() {
  QTest::addColumn<bool>("arrival");
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("workerActive");
  QTest::addColumn<bool>(
      "enabledAfter");  // the button starts disabled for arrivals, enabled for removals
  QTest::newRow("arrival, lower case")
      << true << "vhid:kbd&vid_4b45&pid_5a01&mi_04" << false << true;
  QTest::newRow("arrival, secondary")
      << true << "\\\\?\\HID#VID_4B45&PID_5A02&MI_04#1" << false << true;
  QTest::newRow("arrival, interface 2") << true << "VID_4B45&PID_5A01&MI_02" << false << false;
  QTest::newRow("arrival, interface 0") << true << "VID_4B45&PID_5A01&MI_00" << false << false;
  QTest::newRow("arrival, other product") << true << "VID_4B45&PID_5A03&MI_04" << false << false;
  QTest::newRow("arrival, non-hex vid") << true << "VID_4B4Z&PID_5A01&MI_04" << false << false;
  QTest::newRow("arrival, no MI_") << true << "VID_4B45&PID_5A01" << false << false;
  QTest::newRow("arrival during a run") << true << "VID_4B45&PID_5A01&MI_04" << true << false;
  QTest::newRow("removal") << false << "vid_4b45&pid_5a01&mi_04" << false << false;
  QTest::newRow("removal, interface 2") << false << "VID_4B45&PID_5A01&MI_02" << false << true;
  QTest::newRow("removal during a run") << false << "VID_4B45&PID_5A01&MI_04" << true << true;
}

void AppGuiTest::deviceNoticeRules() {
  QFETCH(bool, arrival);
  QFETCH(QString, name);
  QFETCH(bool, workerActive);
  QFETCH(bool, enabledAfter);
  FakeIap iap;
  iap.primary = !arrival;
  Window w(iap, Resources(false), QLocale("en_US"),
           [] { return std::unique_ptr<iap::DeviceNoticeSource>(); });
  QCOMPARE(w.dlg->StartButton().isEnabled(), !arrival);
  if (workerActive) w.dlg->Upgrade().WorkerActive.store(1);
  w.dlg->OnDeviceNotice(iap::DeviceNotice{
      arrival ? iap::DeviceNotice::Kind::Arrival : iap::DeviceNotice::Kind::Removal,
      name.toStdString()});
  w.dlg->Upgrade().WorkerActive.store(0);
  QCOMPARE(w.dlg->StartButton().isEnabled(), enabledAfter);
  QCOMPARE(w.dlg->StartButton().ShownBitmap(), enabledAfter ? 156 : 144);
}

// ---- Whole upgrades -------------------------------------------------------------

void AppGuiTest::fullUpgradeByClick() {
  devsim::Simulator sim(g_vhidDir);
  devsim::Device& device = sim.AddDevice(DeviceAt("kbd", kPrimaryPid));
  kez::LibraryIapApi iap;
  Window w(iap, Resources(false), QLocale("en_US"));
  CKEZ_IAPToolDlg& dlg = *w.dlg;
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  QVERIFY(dlg.StartButton().isEnabled());

  std::vector<int> shown;
  bool midShot = false;
  bool midChecked = false;
  QObject::connect(&dlg.ProgressBar(), &QProgressBar::valueChanged, &dlg, [&](int v) {
    shown.push_back(v);
    if (!midShot && v >= 20 && v <= 90) {
      midShot = true;
      SaveShot(dlg, QStringLiteral("mid_upgrade_en"));
    }
    if (!midChecked && v > 10 && v < 100) {
      midChecked = true;
      // Mid-run: the worker holds Start, a second Start is refused and
      // notices change nothing.
      QVERIFY(!dlg.StartButton().isEnabled());
      QCOMPARE(dlg.StartButton().ShownBitmap(), 144);
      dlg.OnStart();
      QTest::keyClick(&dlg, Qt::Key_Space);
      dlg.OnDeviceNotice({iap::DeviceNotice::Kind::Arrival, "VID_4B45&PID_5A01&MI_04"});
      QVERIFY(!dlg.StartButton().isEnabled());
    }
  });

  QTest::mouseClick(&dlg.StartButton(), Qt::LeftButton);
  QCOMPARE(dlg.Upgrade().WorkerActive.load(), 1);
  QVERIFY(w.WaitForRunEnd(120000));

  QVERIFY(midChecked);
  QCOMPARE(w.BoxTexts(), std::vector<std::string>{kSuccessEn});
  const RecordedBox& box = w.presenter->boxes.back();
  QCOMPARE(box.message.caption, std::string("Info"));
  QVERIFY(box.message.englishButtons);
  QCOMPARE(box.owner, static_cast<QWidget*>(&dlg));
  QCOMPARE(dlg.StatusLabel().Text(), QStringLiteral("Upgrade successful"));
  // The bar followed the counter through the run and ends at 100.
  QVERIFY(std::any_of(shown.begin(), shown.end(), [](int v) { return v > 10 && v < 100; }));
  QTRY_COMPARE_WITH_TIMEOUT(dlg.ProgressBar().value(), 100, 2000);
  QVERIFY(!dlg.ProgressSunkenEdge());
  // The worker's re-check finds the device again.
  QVERIFY(dlg.StartButton().isEnabled());
  QCOMPARE(dlg.StartButton().ShownBitmap(), 156);
  // Keyboard A's image is in the device's flash at 0x1000.
  std::ifstream in(KEZ_SAMPLE_DIR "/keyboard_a.bin", std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  QVERIFY(!image.empty());
  const std::vector<std::uint8_t> flash = device.Flash(2);
  QVERIFY(std::equal(image.begin(), image.end(), flash.begin() + 0x1000));
  SaveShot(dlg, QStringLiteral("done_en"));
}

void AppGuiTest::fullUpgradeBySpaceInChinese() {
  devsim::Simulator sim(g_vhidDir);
  sim.AddDevice(DeviceAt("kbd", kPrimaryPid));
  kez::LibraryIapApi iap;
  Window w(iap, Resources(true), QLocale("zh_CN"));
  CKEZ_IAPToolDlg& dlg = *w.dlg;
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  QCOMPARE(dlg.StatusLabel().Text(), QString::fromUtf8(kStatusZh));

  bool midShot = false;
  QObject::connect(&dlg.ProgressBar(), &QProgressBar::valueChanged, &dlg, [&](int v) {
    if (!midShot && v >= 20 && v <= 90) {
      midShot = true;
      SaveShot(dlg, QStringLiteral("mid_upgrade_zh"));
    }
  });

  QTest::keyClick(&dlg.StartButton(), Qt::Key_Space);
  QCOMPARE(dlg.Upgrade().WorkerActive.load(), 1);
  QVERIFY(w.WaitForRunEnd(120000));

  QCOMPARE(w.BoxTexts(), std::vector<std::string>{kSuccessZh});
  QCOMPARE(w.presenter->boxes.back().message.caption, std::string("KEZ_IAPTOOL"));
  QVERIFY(!w.presenter->boxes.back().message.englishButtons);
  QCOMPARE(dlg.StatusLabel().Text(), QString::fromUtf8("升级成功"));
  QTRY_COMPARE_WITH_TIMEOUT(dlg.ProgressBar().value(), 100, 2000);
  QVERIFY(dlg.StartButton().isEnabled());
  SaveShot(dlg, QStringLiteral("done_zh"));
}

void AppGuiTest::failingStepShowsItsBoxThenTheNumberedOne() {
  devsim::Simulator sim(g_vhidDir);
  devsim::Device& device = sim.AddDevice(DeviceAt("kbd", kPrimaryPid));
  device.Refuse(devsim::kCmdErase);
  kez::LibraryIapApi iap;
  Window w(iap, Resources(false), QLocale("en_US"));
  CKEZ_IAPToolDlg& dlg = *w.dlg;
  QVERIFY(dlg.StartButton().isEnabled());

  // The step's own box comes first; the failed status is set before the
  // numbered box.
  std::vector<QString> statusAtBox;
  w.presenter->onPresent = [&](const UiMessage&) {
    statusAtBox.push_back(dlg.StatusLabel().Text());
  };

  dlg.OnStart();
  QVERIFY(w.WaitForRunEnd(60000));
  QCOMPARE(w.BoxTexts(),
           (std::vector<std::string>{"Erase failed!", "Firmware upgrade unsuccessful![Err#2]"}));
  QCOMPARE(w.presenter->boxes[0].message.caption, std::string("Error"));
  QCOMPARE(w.presenter->boxes[1].message.caption, std::string("Error"));
  QVERIFY(w.presenter->boxes[1].message.englishButtons);
  QCOMPARE(statusAtBox[1], QStringLiteral("Upgrade failed"));
  QCOMPARE(dlg.StatusLabel().Text(), QStringLiteral("Upgrade failed"));
  // The erase failure stopped the timer; the bar stays where it was.
  QVERIFY(!dlg.ProgressTimerActive());
  const int frozen = dlg.ProgressBar().value();
  QTest::qWait(450);
  QCOMPARE(dlg.ProgressBar().value(), frozen);
  // Keyboard B and the dongle were not attempted: one erase frame only.
  QCOMPARE(device.GetCounters().byCommand[devsim::kCmdErase], 1);
  QVERIFY(dlg.StartButton().isEnabled());
}

// ---- Progress, keys, focus ------------------------------------------------------

void AppGuiTest::progressDisplay() {
  FakeIap iap;
  Window w(iap, Resources(false), QLocale("en_US"),
           [] { return std::unique_ptr<iap::DeviceNoticeSource>(); });
  CKEZ_IAPToolDlg& dlg = *w.dlg;

  // A restart from the worker's thread is carried out on the window's.
  iap.progress = 100;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    dlg.SetProgress(kez::ProgressMode::Restart, 30);
    done = true;
  });
  QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
  worker.join();
  QCOMPARE(dlg.ProgressBar().value(), 30);
  QVERIFY(dlg.ProgressTimerActive());
  QVERIFY(!dlg.ProgressSunkenEdge());
  // The next tick shows the counter.
  QTRY_COMPARE_WITH_TIMEOUT(dlg.ProgressBar().value(), 100, 2000);

  // Ticks map the counter: 0 shows 1, 9 shows 10, 150 shows 100.
  for (auto [counter, bar] : {std::pair{0, 1}, {9, 10}, {10, 10}, {55, 55}, {150, 100}}) {
    iap.progress = counter;
    dlg.OnProgressTick();
    QCOMPARE(dlg.ProgressBar().value(), bar);
    QCOMPARE(dlg.ProgressValue(), static_cast<std::uint32_t>(bar));
  }

  // The plain stop keeps the position.
  dlg.StopProgressTimer();
  QVERIFY(!dlg.ProgressTimerActive());
  iap.progress = 70;
  QTest::qWait(450);
  QCOMPARE(dlg.ProgressBar().value(), 100);

  // Finish sets the position and leaves the timer stopped.
  dlg.SetProgress(kez::ProgressMode::Restart, 0);
  dlg.SetProgress(kez::ProgressMode::Finish, 100);
  QVERIFY(!dlg.ProgressTimerActive());
  QCOMPARE(dlg.ProgressBar().value(), 100);
  QTest::qWait(450);
  QCOMPARE(dlg.ProgressBar().value(), 100);
}

void AppGuiTest::closeAndEscapeEndTheProgram() {
  FakeIap iap;
  iap.primary = true;
  {
    Window w(iap, Resources(false), QLocale("en_US"));
    w.dlg->show();
    QTest::mouseClick(&w.dlg->CloseButton(), Qt::LeftButton);
    QCOMPARE(w.quitCalls, 1);
  }
  {
    Window w(iap, Resources(false), QLocale("en_US"));
    w.dlg->show();
    QTest::keyClick(&w.dlg->StartButton(), Qt::Key_Escape);
    QCOMPARE(w.quitCalls, 1);
  }
  // Mid-upgrade: nothing waits for the worker.
  Window w(iap, Resources(false), QLocale("en_US"));
  w.dlg->show();
  {
    std::lock_guard lock(iap.mutex);
    iap.holdErase = true;
  }
  w.dlg->OnStart();
  QTRY_VERIFY_WITH_TIMEOUT(([&] {
                             std::lock_guard lock(iap.mutex);
                             return iap.eraseStarted;
                           }()),
                           10000);
  QTest::keyClick(&w.dlg->StartButton(), Qt::Key_Escape);
  QCOMPARE(w.quitCalls, 1);
  QCOMPARE(w.dlg->Upgrade().WorkerActive.load(), 1);
  QVERIFY(!w.dlg->isVisible());
  iap.ReleaseErase();
  QVERIFY(w.WaitForRunEnd(30000));
  // The program is ending: no box is put up any more.
  QVERIFY(w.presenter->boxes.empty());
}

void AppGuiTest::focusMovesToStart() {
  FakeIap iap;
  iap.primary = true;
  Window w(iap, Resources(false), QLocale("en_US"));
  w.dlg->show();
  w.dlg->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&w.dlg->StartButton()));
  w.dlg->CloseButton().setFocus();
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&w.dlg->CloseButton()));
  w.dlg->setFocus();
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&w.dlg->StartButton()));
}

void AppGuiTest::startButtonPictures() {
  FakeIap iap;
  iap.primary = true;
  Window w(iap, Resources(false), QLocale("en_US"),
           [] { return std::unique_ptr<iap::DeviceNoticeSource>(); });
  kez::PictureButton& start = w.dlg->StartButton();
  w.dlg->show();
  QVERIFY(QTest::qWaitForWindowExposed(w.dlg.get()));
  QCOMPARE(start.ShownBitmap(), 156);
  QTest::mousePress(&start, Qt::LeftButton);
  QCOMPARE(start.ShownBitmap(), 142);
  // What is on screen is the pressed picture.
  const QImage pressed = start.grab().toImage();
  QCOMPARE(pressed.pixelColor(50, 16),
           QPixmap(QStringLiteral(":/art/142.bmp")).toImage().pixelColor(50, 16));
  // Let go outside the button: no click, no upgrade.
  QTest::mouseRelease(&start, Qt::LeftButton, {}, QPoint(-5, -5));
  QCOMPARE(start.ShownBitmap(), 156);
  QCOMPARE(w.dlg->Upgrade().WorkerActive.load(), 0);
  // Disabled: grey, and a click does nothing.
  w.dlg->SetStartButton(kez::kStartBlockedBitmap, false);
  QCOMPARE(start.ShownBitmap(), 144);
  QSignalSpy clicks(&start, &QAbstractButton::clicked);
  QTest::mouseClick(&start, Qt::LeftButton);
  QCOMPARE(clicks.count(), 0);
  QCOMPARE(w.dlg->Upgrade().WorkerActive.load(), 0);
}

// ---- Layout and label -------------------------------------------------------------

void AppGuiTest::anchoredResize() {
  FakeIap iap;
  Window w(iap, Resources(false), QLocale("en_US"),
           [] { return std::unique_ptr<iap::DeviceNoticeSource>(); });
  CKEZ_IAPToolDlg& dlg = *w.dlg;
  const QRect start = dlg.StartButton().geometry();
  const QRect label = dlg.StatusLabel().geometry();
  dlg.AnchorControl(&dlg.StatusLabel(), 50, 0, 0, 100);
  // A size change 3 px narrower and 5 px lower: the label's left edge moves
  // by -1 (truncated), its height shrinks by 5; Start stays put.
  QResizeEvent smaller(QSize(336, 180), dlg.size());
  QCoreApplication::sendEvent(&dlg, &smaller);
  QCOMPARE(dlg.StatusLabel().geometry(),
           QRect(label.x() - 1, label.y(), label.width(), label.height() - 5));
  QCOMPARE(dlg.StartButton().geometry(), start);
  // Repeated changes do not accumulate.
  QResizeEvent again(QSize(336, 180), QSize(336, 180));
  QCoreApplication::sendEvent(&dlg, &again);
  QCOMPARE(dlg.StatusLabel().geometry().x(), label.x() - 1);
  QResizeEvent back(QSize(339, 185), QSize(336, 180));
  QCoreApplication::sendEvent(&dlg, &back);
  QCOMPARE(dlg.StatusLabel().geometry(), label);

  // The panel covers the whole client area.
  const QImage shot = dlg.grab().toImage();
  QCOMPARE(shot.size(), QSize(339, 185));
  QCOMPARE(shot.pixelColor(150, 170), QColor(29, 24, 25));
  QCOMPARE(shot.pixelColor(200, 10), QColor(230, 33, 41));
}

namespace {

// The bounding box of the pixels that pass `test`, searched in `region` (as
// shares of the image's size); null when there are none.
template <typename Test>
QRect BoxOf(const QImage& image, const QRectF& region, Test test) {
  const int x0 = static_cast<int>(region.left() * image.width());
  const int x1 = static_cast<int>(region.right() * image.width());
  const int y0 = static_cast<int>(region.top() * image.height());
  const int y1 = static_cast<int>(region.bottom() * image.height());
  QRect box;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (test(image.pixelColor(x, y))) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// What a person sees of the controls, found by their colours: the Start
// button's grey face, the close button's dark red disc, the label's opaque
// box and the white text in it.
std::map<std::string, QRect> Controls(const QImage& shot) {
  std::map<std::string, QRect> found;
  found["start"] = BoxOf(shot, QRectF(0.15, 0.60, 0.70, 0.38), [](const QColor& c) {
    const int hi = std::max({c.red(), c.green(), c.blue()});
    const int lo = std::min({c.red(), c.green(), c.blue()});
    return hi - lo <= 6 && c.red() >= 60 && c.red() <= 240;
  });
  found["close"] = BoxOf(shot, QRectF(0.85, 0.0, 0.15, 0.2), [](const QColor& c) {
    return std::abs(c.red() - 150) <= 12 && c.green() <= 30 && c.blue() <= 36;
  });
  const QRect label = BoxOf(shot, QRectF(0.05, 0.18, 0.90, 0.37),
                            [](const QColor& c) { return c == QColor(24, 24, 24); });
  found["label"] = label;
  const QRectF inLabel(static_cast<double>(label.x()) / shot.width(),
                       static_cast<double>(label.y()) / shot.height(),
                       static_cast<double>(label.width()) / shot.width(),
                       static_cast<double>(label.height()) / shot.height());
  found["label text"] = BoxOf(shot, inLabel, [](const QColor& c) {
    return std::min({c.red(), c.green(), c.blue()}) >= 128;
  });
  return found;
}

}  // namespace

// At a scale factor (QT_SCALE_FACTOR, one process per factor) the window is
// drawn with more pixels and every control keeps its share of the window:
// the picture buttons, the label's box and its text are where the window at
// scale 1 has them, scaled, within a few percent (and a pixel of rounding).
void AppGuiTest::proportionsAtScale() {
  FakeIap iap;
  Window w(iap, Resources(false), QLocale("en_US"),
           [] { return std::unique_ptr<iap::DeviceNoticeSource>(); });
  CKEZ_IAPToolDlg& dlg = *w.dlg;
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  const qreal scale = dlg.devicePixelRatioF();
  const QByteArray asked = qgetenv("QT_SCALE_FACTOR");
  if (!asked.isEmpty()) QCOMPARE(scale, asked.toDouble());

  QImage base(dlg.size(), QImage::Format_RGB32);
  base.setDevicePixelRatio(1);
  dlg.render(&base);
  const QImage shot = dlg.grab().toImage();
  QVERIFY(std::abs(shot.width() - dlg.width() * scale) <= 1);
  QVERIFY(std::abs(shot.height() - dlg.height() * scale) <= 1);
  SaveShot(dlg, QStringLiteral("scale-%1").arg(scale));

  const auto expected = Controls(base);
  const auto measured = Controls(shot);
  for (const auto& [name, b] : expected) {
    const QRect m = measured.at(name);
    QVERIFY2(!b.isEmpty() && !m.isEmpty(), name.c_str());
    const double sx = static_cast<double>(shot.width()) / base.width();
    const double sy = static_cast<double>(shot.height()) / base.height();
    const double want[] = {b.x() * sx, b.y() * sy, b.width() * sx, b.height() * sy};
    const double got[] = {double(m.x()), double(m.y()), double(m.width()), double(m.height())};
    for (int k = 0; k < 4; ++k) {
      // A font's glyphs advance by whole pixels at each size: a line of text
      // does not grow exactly with the scale.
      const double share = name == "label text" ? 0.08 : 0.03;
      const double slack = std::max(1.5 + scale, share * (k % 2 == 0 ? want[2] : want[3]));
      QVERIFY2(std::abs(got[k] - want[k]) <= slack,
               qPrintable(QStringLiteral("%1 at %2: [%3] is %4, %5 expected")
                              .arg(name.c_str())
                              .arg(scale)
                              .arg(k)
                              .arg(got[k])
                              .arg(want[k])));
    }
    qInfo("%s: %.3f %.3f %.3f %.3f of the window (scale 1: %.3f %.3f %.3f %.3f)", name.c_str(),
          m.x() / double(shot.width()), m.y() / double(shot.height()),
          m.width() / double(shot.width()), m.height() / double(shot.height()),
          b.x() / double(base.width()), b.y() / double(base.height()),
          b.width() / double(base.width()), b.height() / double(base.height()));
  }
}

namespace {
class PaintCountingLabel : public kez::CECStatic {
 public:
  using CECStatic::CECStatic;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* e) override {
    ++paints;
    CECStatic::paintEvent(e);
  }
};
}  // namespace

void AppGuiTest::statusLabelRules() {
  QWidget parent;
  parent.resize(300, 100);
  auto* label = new PaintCountingLabel(&parent);
  label->setGeometry(10, 10, 200, 30);
  // Constructor defaults.
  QCOMPARE(label->ForeColor(), QColor(0, 0, 0));
  QCOMPARE(label->BackColor(), QColor(250, 250, 250));
  QVERIFY(label->Transparent());
  QVERIFY(!label->LabelFont().has_value());
  QCOMPARE(label->FontSpec().faceName, std::string("黑体"));
  QCOMPARE(label->FontSpec().height, -14);

  // Binding: centred on one line, 14 px 宋体, drawn with a CJK face.
  label->PreSubclassWindow();
  QCOMPARE(label->StyleBits(), kez::kSsCenter | kez::kSsCenterImage);
  QCOMPARE(label->FontSpec().faceName, std::string("宋体"));
  QCOMPARE(label->FontSpec().weight, 400);
  QVERIFY(label->LabelFont().has_value());
  QCOMPARE(label->font().pixelSize(), 14);
  QVERIFY2(QFontInfo(label->font()).family().contains(QStringLiteral("WenQuanYi")),
           qPrintable(QFontInfo(label->font()).family()));

  // Alignment: 2 = right; 3 keeps the horizontal alignment; the flag only
  // centres when it is 1.
  label->SetAlignment(2, 1);
  QCOMPARE(label->StyleBits(), kez::kSsRight | kez::kSsCenterImage);
  label->SetAlignment(3, 0);
  QCOMPARE(label->StyleBits(), kez::kSsRight);
  label->SetAlignment(1, 2);
  QCOMPARE(label->StyleBits(), kez::kSsCenter);
  label->SetAlignment(0, 1);
  QCOMPARE(label->StyleBits(), kez::kSsCenterImage);

  // Bold and underline stick.
  label->SetLabelFont(16, QStringLiteral("宋体"), 1, 1);
  label->SetLabelFont(12, QStringLiteral("黑体"), 0, 0);
  QCOMPARE(label->FontSpec().weight, 700);
  QCOMPARE(label->FontSpec().underline, std::uint8_t{1});
  QCOMPARE(label->FontSpec().height, -12);
  QVERIFY(label->font().bold());
  QVERIFY(label->font().underline());

  // SetBackColor: a transparent label turns opaque even in its own colour;
  // once opaque, the same colour changes (and repaints) nothing.
  parent.show();
  QVERIFY(QTest::qWaitForWindowExposed(&parent));
  label->SetBackColor(QColor(250, 250, 250));
  QVERIFY(!label->Transparent());
  QTest::qWait(50);
  const int paints = label->paints;
  label->SetBackColor(QColor(250, 250, 250));
  QTest::qWait(50);
  QCOMPARE(label->paints, paints);
  label->SetBackColor(QColor(24, 24, 24));
  QTRY_VERIFY(label->paints > paints);
  QCOMPARE(label->BackBrush().color(), QColor(24, 24, 24));
  QCOMPARE(label->grab().toImage().pixelColor(1, 1), QColor(24, 24, 24));
}

void AppGuiTest::transparentLabelRepaintsWhatLiesUnder() {
  // A parent painting a plain red panel, and a transparent white label on it.
  class Panel : public QWidget {
   protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(200, 0, 0)); }
  } panel;
  panel.resize(300, 60);
  auto* label = new kez::CECStatic(&panel);
  label->setGeometry(0, 0, 300, 60);
  label->PreSubclassWindow();
  label->SetForeColor(QColor(255, 255, 255));
  label->SetText(QStringLiteral("WWWWWWWWWWWWWWWWWWWW"));
  panel.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  auto whitePixels = [&] {
    const QImage img = panel.grab().toImage();
    int white = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixelColor(x, y).green() > 200) ++white;
    return white;
  };
  const int before = whitePixels();
  QVERIFY(before > 50);
  // The short text leaves no remains of the long one.
  label->SetText(QStringLiteral("."));
  QTest::qWait(50);
  QVERIFY(whitePixels() < before / 10);
  const QImage img = panel.grab().toImage();
  QCOMPARE(img.pixelColor(5, 30), QColor(200, 0, 0));
}

// ---- The real message box -----------------------------------------------------------

void AppGuiTest::realMessageBox_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<bool>("englishButtons");
  QTest::addColumn<QString>("button");
  QTest::newRow("english") << "en_US" << true << "OK";
  QTest::newRow("chinese system, English box") << "zh_CN" << true << "OK";
  QTest::newRow("chinese system") << "zh_CN" << false << QString::fromUtf8("确定");
}

void AppGuiTest::realMessageBox() {
  QFETCH(QString, locale);
  QFETCH(bool, englishButtons);
  QFETCH(QString, button);
  QWidget owner;
  owner.show();
  kez::QtMessagePresenter presenter{QLocale(locale)};
  bool inspected = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    QVERIFY(box != nullptr);
    inspected = true;
    QCOMPARE(box->windowTitle(), QStringLiteral("Error"));
    QCOMPARE(box->text(), QStringLiteral("Erase failed! <b>x</b>"));
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(box->icon(), QMessageBox::NoIcon);
    QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(box->parentWidget(), &owner);
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->buttons()[0]->text(), button);
    box->buttons()[0]->click();
  });
  presenter.Present(&owner, UiMessage{"Erase failed! <b>x</b>", "Error", true, englishButtons});
  QVERIFY(inspected);
}

int main(int argc, char** argv) {
  // The library picks its bus at first use: give it a private, empty one.
  std::string pattern = (std::filesystem::temp_directory_path() / "kez-app-gui-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  g_vhidDir = pattern;
  setenv("IAP_VHID_DIR", pattern.c_str(), 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    kez::InstallCjkFontSubstitutes();
    AppGuiTest test;
    result = QTest::qExec(&test, argc, argv);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_vhidDir, ec);
  return result;
}

#include "app_gui_test.moc"
