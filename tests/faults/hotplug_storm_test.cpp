// A hot-plug storm against the idle window: hundreds of arrivals and
// removals of virtual HID interfaces, the package's device among others that
// must be ignored, while the real dialog follows the bus's notices on the
// offscreen platform. Afterwards the Start button shows what the last notice
// for the package's device said, which is also what is plugged in.
#include <QApplication>
#include <QtTest/QtTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kez_iaptool_dlg.h"
#include "message_presenter.h"
#include "notice_name.h"
#include "ec_static.h"
#include "simulator.h"
#include "notice_source.h"
#include "iap_api.h"

namespace {

std::filesystem::path g_vhidDir;

constexpr std::uint16_t kVid = 0x4B45;  // the sample package's identifiers
constexpr std::uint16_t kPrimaryPid = 0x5A01;
constexpr std::uint16_t kSecondaryPid = 0x5A02;

class CountingPresenter : public kez::MessagePresenter {
 public:
  void Present(QWidget*, const kez::UiMessage& message) override { texts.push_back(message.text); }
  std::vector<std::string> texts;
};

// The real notice source, with every notice it hands to the window kept.
class RecordingNoticeSource final : public iap::DeviceNoticeSource {
 public:
  RecordingNoticeSource(std::unique_ptr<iap::DeviceNoticeSource> real,
                        std::shared_ptr<std::vector<iap::DeviceNotice>> log)
      : real_(std::move(real)), log_(std::move(log)) {}
  int Fd() const override { return real_->Fd(); }
  std::vector<iap::DeviceNotice> ReadNotices() override {
    auto notices = real_->ReadNotices();
    log_->insert(log_->end(), notices.begin(), notices.end());
    return notices;
  }

 private:
  std::unique_ptr<iap::DeviceNoticeSource> real_;
  std::shared_ptr<std::vector<iap::DeviceNotice>> log_;
};

devsim::DeviceConfig DeviceAt(const std::string& name, std::uint16_t pid, int interfaceNumber) {
  devsim::DeviceConfig config;
  config.name = name;
  config.vendorId = kVid;
  config.productId = pid;
  config.interfaceNumber = interfaceNumber;
  devsim::SetChipType(config, 0x25);
  return config;
}

bool IsPackageInterface(const std::string& name) {
  const auto ids = kez::ParseNoticeName(name);
  return ids && ids->vid == kVid && (ids->pid == kPrimaryPid || ids->pid == kSecondaryPid) &&
         ids->interfaceNumber == 4;
}

}  // namespace

class HotplugStormTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void stormEndsInTheLastNoticesState_data();
  void stormEndsInTheLastNoticesState();
};

void HotplugStormTest::stormEndsInTheLastNoticesState_data() {
  QTest::addColumn<int>("pid");
  QTest::addColumn<bool>("endsPlugged");
  QTest::newRow("primary ends plugged") << int(kPrimaryPid) << true;
  QTest::newRow("primary ends unplugged") << int(kPrimaryPid) << false;
  QTest::newRow("secondary ends plugged") << int(kSecondaryPid) << true;
}

void HotplugStormTest::stormEndsInTheLastNoticesState() {
  QFETCH(int, pid);
  QFETCH(bool, endsPlugged);
  constexpr int kCycles = 200;  // arrivals and removals of the package's device each

  devsim::Simulator sim(g_vhidDir);
  auto notices = std::make_shared<std::vector<iap::DeviceNotice>>();
  kez::PackageState state;
  kez::LibraryIapApi iap;
  auto presenter = std::make_shared<CountingPresenter>();
  kez::CKEZ_IAPToolDlg::Options options;
  options.systemLocale = QLocale("en_US");
  options.presenter = presenter;
  options.noticeSourceFactory = [notices]() -> std::unique_ptr<iap::DeviceNoticeSource> {
    auto real = iap::CreateDeviceNoticeSource();
    if (!real) return nullptr;
    return std::make_unique<RecordingNoticeSource>(std::move(real), notices);
  };
  options.quit = [] {};
  options.sleep = [](std::chrono::milliseconds) {};
  kez::CKEZ_IAPToolDlg dlg(state, iap, kez::EmbeddedResources(), std::move(options));
  dlg.OnInitDialog();
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  QVERIFY(dlg.NoticesRegistered());
  QVERIFY(!dlg.StartButton().isEnabled());

  // The package's device on interface 4, plus interfaces that must change
  // nothing: another interface of the same device, and another product.
  devsim::Device& target = sim.AddDevice(DeviceAt("target", static_cast<std::uint16_t>(pid), 4));
  devsim::Device& sibling =
      sim.AddDevice(DeviceAt("target-if2", static_cast<std::uint16_t>(pid), 2));
  devsim::Device& stranger = sim.AddDevice(DeviceAt("stranger", 0x5A03, 4));
  // The directory monitor reports what it finds when it looks: an interface
  // that came and went between two looks makes no notice at all. The window
  // looks now and then, in both phases of the target's cycle, and catches up
  // with the rest from the queue.
  for (int i = 0; i < kCycles; ++i) {
    target.Unplug();
    if (i % 3 == 0) sibling.Unplug();
    if (i % 4 == 1) QCoreApplication::processEvents();
    if (i % 5 == 0) stranger.Unplug();
    target.Plug();
    if (i % 3 == 0) sibling.Plug();
    if (i % 4 == 3) QCoreApplication::processEvents();
    if (i % 5 == 0) stranger.Plug();
  }
  if (!endsPlugged) {
    target.Unplug();
    sibling.Unplug();  // its removal comes last and must not count
  }

  // Once every notice has been handled, the button shows the state of the
  // last one about the package's device.
  auto lastNotice = [&]() -> std::optional<iap::DeviceNotice> {
    for (auto it = notices->rbegin(); it != notices->rend(); ++it) {
      if (IsPackageInterface(it->name)) return *it;
    }
    return std::nullopt;
  };
  const std::string targetPath = devsim::InterfacePath(target.Config());
  QTRY_VERIFY_WITH_TIMEOUT(
      lastNotice() && lastNotice()->name == targetPath &&
          (lastNotice()->kind == iap::DeviceNotice::Kind::Arrival) == endsPlugged,
      10000);
  QTest::qWait(300);  // nothing further comes in
  const auto last = lastNotice();
  QVERIFY(last.has_value());
  const bool lastWasArrival = last->kind == iap::DeviceNotice::Kind::Arrival;
  QCOMPARE(dlg.StartButton().isEnabled(), lastWasArrival);
  QCOMPARE(dlg.StartButton().ShownBitmap(), lastWasArrival ? 156 : 144);
  QCOMPARE(target.Present(), lastWasArrival);

  // The storm went through the real path: hundreds of notices, the ones for
  // other interfaces among them; no box, no run, and never a frame sent.
  int forTarget = 0;
  int others = 0;
  for (const auto& n : *notices) (IsPackageInterface(n.name) ? forTarget : others)++;
  qInfo("notices: %d for the package's device, %d for other interfaces", forTarget, others);
  QVERIFY(forTarget >= kCycles / 2);
  QVERIFY(others >= kCycles / 4);
  QVERIFY(presenter->texts.empty());
  QCOMPARE(dlg.Upgrade().WorkerActive.load(), 0);
  QCOMPARE(target.GetCounters().frames, 0);
  QCOMPARE(target.OpenConnections(), 0);
}

int main(int argc, char** argv) {
  // The library and the window's notices follow a private bus of their own.
  std::string pattern = (std::filesystem::temp_directory_path() / "kez-storm-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  g_vhidDir = pattern;
  setenv("IAP_VHID_DIR", pattern.c_str(), 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    kez::InstallCjkFontSubstitutes();
    HotplugStormTest test;
    result = QTest::qExec(&test, argc, argv);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_vhidDir, ec);
  return result;
}

#include "hotplug_storm_test.moc"
