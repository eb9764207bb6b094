// The dialog core's rules without any toolkit: a recording front end stands
// in for the window.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dialog_core.h"
#include "label_model.h"
#include "window_geometry.h"
#include "resources.h"
#include "support/map_resources.h"
#include "support/recording_ui.h"

namespace kez {
namespace {

// Runs the dialog core against a fake device library and a recording front end, then compares the
// recorded calls with what is expected. Fixture joins the core to both and to a package state; a
// test calls entry points such as OnInitDialog, OnKey or OnSize and reads the recorder afterwards.
// The fake's fields must be set before the call that reads them, and a log is cleared once earlier
// calls no longer matter. Rules that need no window, such as NoticeDecision and KeyActionFor, are
// called directly with tables. RunPresenter is checked through another recorder,
// test::RecordingUi, which yields typed events instead of text lines.
constexpr std::uint16_t kVid = 0x4B45;  // the sample package's identifiers
constexpr std::uint16_t kPrimaryPid = 0x5A01;

// Operations return 0 throughout; only the search and the progress counter can be steered, through
// public fields. That is enough here because no test in this file carries out a real upgrade.
class NoDeviceIap : public IapApi {
 public:
  // Notes the product id before deciding, so a search that finds nothing is recorded too. The
  // vendor id is compared but not recorded.
  int SearchDevEx(std::uint16_t vid, std::uint16_t pid) override {
    searches.push_back(pid);
    return present && vid == kVid && pid == kPrimaryPid ? 1 : 0;
  }
  int SearchDevChipType(std::uint8_t, std::uint16_t, std::uint16_t) override { return 0; }
  int GetFirmwareCnt_KEZ() override { return 0; }
  int GetDevInfo(std::uint8_t, DeviceInfo*) override { return 0; }
  int SetDevCHR(std::uint8_t, const std::uint8_t*, std::uint8_t) override { return 0; }
  int SetVIDPID(std::uint16_t, std::uint16_t) override { return 0; }
  int Erase(std::uint16_t, std::uint16_t) override { return 0; }
  int Program(const std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override {
    return 0;
  }
  int Verify(const std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override { return 0; }
  int End() override { return 0; }
  int GetProgress() override { return progress; }

  // Has to be set before OnInitDialog, which does the search that decides whether the start button
  // comes up enabled.
  bool present = false;
  int progress = 0;
  std::vector<std::uint16_t> searches;
};

// Writes every front-end call as one line, so that order shows.
class RecordingFrontEnd : public DialogFrontEnd, public StatusLabelView {
 public:
  // Runs the work at once on the calling thread, so the log holds its effects as soon as the
  // core's call returns and no message loop is needed.
  void RunOnWindowThread(const std::function<void()>& work) override { work(); }
  // The recorder is its own label, so label lines and window lines share one log and their order
  // relative to each other can be checked.
  StatusLabelView& Label() override { return *this; }
  void PreSubclassWindow() override { log.push_back("label.bind"); }
  void SetForeColor(Rgb c) override { log.push_back("label.fore " + Hex(c)); }
  void SetBackColor(Rgb c) override { log.push_back("label.back " + Hex(c)); }
  void SetAlignment(int h, int v) override {
    log.push_back("label.align " + std::to_string(h) + "," + std::to_string(v));
  }
  void SetTextUtf8(const std::string& text) override { log.push_back("label.text " + text); }
  void ApplyIcon() override { log.push_back("icon"); }
  void ApplyOutline(const RoundRectOutline& o) override {
    log.push_back("outline " + std::to_string(o.left) + "," + std::to_string(o.top) + "," +
                  std::to_string(o.right) + "," + std::to_string(o.bottom) + "," +
                  std::to_string(o.ellipse));
  }
  ClientSize GetClientSize() const override { return client; }
  // Rectangles are left, top, right, bottom. The start button is therefore 101 x 32 (231 - 130 by
  // 155 - 123) and every other control 218 x 28; the layout test's expected placements are worked
  // out from these numbers.
  AnchorRect ControlRect(int id) const override {
    return id == kIdStart ? AnchorRect{130, 123, 231, 155} : AnchorRect{60, 52, 278, 80};
  }
  // Goes to its own list and not to the log, so tests that compare the whole log are not disturbed
  // by layout.
  bool MoveControl(int id, const AnchorPlacement& p) override {
    moves.emplace_back(id, p);
    return true;
  }
  void InvalidateWindow() override { log.push_back("invalidate"); }
  void SetButtonPictures(int id, int up, int pressed) override {
    log.push_back("pictures " + std::to_string(id) + " " + std::to_string(up) + "/" +
                  std::to_string(pressed));
  }
  // Keeps the start button's state as well as the log line, because ControlEnabled has to answer
  // with what the core last set.
  void EnableControl(int id, bool enabled) override {
    if (id == kIdStart) startEnabled = enabled;
    log.push_back("enable " + std::to_string(id) + " " + std::to_string(enabled));
  }
  bool ControlEnabled(int id) const override { return id == kIdStart && startEnabled; }
  void RepaintControl(int id) override { log.push_back("repaint " + std::to_string(id)); }
  void FocusControl(int id) override { log.push_back("focus " + std::to_string(id)); }
  void SetupProgressBar(const ProgressBarLook& look) override {
    log.push_back("bar " + std::to_string(look.low) + ".." + std::to_string(look.high) + " " +
                  Hex(look.background) + " " + Hex(look.bar));
  }
  void DropProgressSunkenEdge() override { log.push_back("bar.flat"); }
  void SetProgressPosition(int position) override {
    log.push_back("bar.pos " + std::to_string(position));
  }
  void StartProgressTimer() override { log.push_back("timer.start"); }
  void KillProgressTimer() override { log.push_back("timer.stop"); }
  // The attempt is logged even when it is refused, so the log alone does not tell whether notices
  // work.
  bool RegisterDeviceNotices() override {
    log.push_back("notices");
    return noticesWork;
  }
  // The text goes to the log and the rule to a list of its own; the n-th rule belongs to the n-th
  // box line.
  void PresentMessage(const MessageBoxRule& rule, const UiMessage& m) override {
    log.push_back("box " + m.caption + ": " + m.text);
    rules.push_back(rule);
  }
  void EndProgram() override { log.push_back("end"); }

  // Prints the packed number at a fixed six digits, so expected log strings must use ColorRef's
  // byte order. The buffer leaves room for the terminating zero.
  static std::string Hex(Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(c.ColorRef()));
    return text;
  }

  // The size the core takes as its starting point at initialisation. Later sizes passed to OnSize
  // count as differences from it: 336 x 180 means -3 and -5.
  ClientSize client{339, 185};
  bool noticesWork = true;
  bool startEnabled = false;
  std::vector<std::string> log;
  std::vector<MessageBoxRule> rules;
  std::vector<std::pair<int, AnchorPlacement>> moves;
};

struct Fixture {
  // The options carry the language choice and a callback that does nothing, so whatever the core
  // hands to that callback has no effect in these tests.
  explicit Fixture(const ResourceProvider& resources, bool chinese = false)
      : core(ui, state, iap, resources, DialogCore::Options{chinese, [](auto) {}}) {}
  // The core keeps a reference to the resources: a temporary would dangle.
  explicit Fixture(ResourceProvider&&, bool = false) = delete;
  RecordingFrontEnd ui;
  PackageState state;
  NoDeviceIap iap;
  // Must stay the last member: it is constructed from the three above it, and members are built in
  // declaration order and destroyed in reverse.
  DialogCore core;
};

// Compares the beginning and the end of the log exactly and leaves the middle open, since the
// package load writes lines of its own there.
TEST(DialogCoreInit, RunsItsStepsInOrderWithTheSamplePackageAndADevice) {
  Fixture f(EmbeddedResources());
  f.iap.present = true;
  ASSERT_TRUE(f.core.OnInitDialog());
  const std::vector<std::string> expected = {
      "label.bind",
      "icon",
      "outline 1,1,342,183,6",
      "pictures 1001 146/145",
      "bar 0..100 FFFFFF 00A91A",
      "label.fore FFFFFF",
      "label.back 181818",
      "label.align 1,0",
      "label.text Please do not unplug the dongle after you click start!!",
  };
  // Has to stop the test when it fails: the iterator arithmetic below, both begin() + size and
  // end() - 4, would otherwise run outside the log.
  ASSERT_GE(f.ui.log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(f.ui.log.begin(), f.ui.log.begin() + expected.size()),
            expected);
  // The package load sets its own text; then the device check without a
  // repaint, the notices, the focus.
  const std::vector<std::string> tail(f.ui.log.end() - 4, f.ui.log.end());
  // The picture 156 and the enabled state come from the device that was found. SetStartButton
  // would add a "repaint 1000" line, which must be missing here.
  EXPECT_EQ(tail, (std::vector<std::string>{"pictures 1000 156/142", "enable 1000 1", "notices",
                                            "focus 1000"}));
  // One entry shows that a hit on the primary pair ends the search; the secondary pair is not
  // tried after it.
  EXPECT_EQ(f.iap.searches, (std::vector<std::uint16_t>{kPrimaryPid}));
  EXPECT_EQ(f.core.InitialClientSize(), (ClientSize{339, 185}));
  ASSERT_EQ(f.core.AnchorList().size(), 1u);
  EXPECT_EQ(f.core.AnchorList()[0].control, kIdStart);
  EXPECT_TRUE(f.core.NoticesRegistered());
}

// Empty resources make the package load fail and noticesWork makes the registration fail. Neither
// may make OnInitDialog return false or skip the steps that follow.
TEST(DialogCoreInit, ABadPackageAndRefusedNoticesEachTellTheUserAndTheWindowStillOpens) {
  const test::MapResources none;
  Fixture f(none, /*chinese=*/true);
  f.ui.noticesWork = false;
  ASSERT_TRUE(f.core.OnInitDialog());
  std::vector<std::string> boxes;
  for (const std::string& line : f.ui.log) {
    // Searching backwards from position 0 can only match at position 0, so this is a prefix test.
    if (line.rfind("box ", 0) == 0) boxes.push_back(line);
  }
  ASSERT_EQ(boxes.size(), 2u);
  // The Chinese status text came before the package's box.
  const auto text = std::find(f.ui.log.begin(), f.ui.log.end(),
                              std::string("label.text ") + msg::kReadyStatus.zh);
  const auto firstBox = std::find(f.ui.log.begin(), f.ui.log.end(), boxes[0]);
  // Also fails when the status text is missing: find then returns end(), which does not lie before
  // the first box.
  EXPECT_LT(text, firstBox);
  EXPECT_EQ(boxes[1], std::string("box Error: ") + kNoticesFailed.zh);
  EXPECT_EQ(f.ui.rules.back(), MessageBoxRule{});
  EXPECT_FALSE(f.core.NoticesRegistered());
  // No device is present in this fixture, so the button has to stay disabled whatever became of
  // the package.
  EXPECT_FALSE(f.ui.startEnabled);
  EXPECT_EQ(f.ui.log.back(), "focus 1000");
}

// The Windows language id keeps the primary language in its low ten bits. 0x0404, 0x0C04 and
// 0x1004 share primary language 4 with 0x0804, so the whole id must be compared, not just the
// language part.
TEST(DialogCoreLanguage, OnlyChinesePrcPicksChinese) {
  EXPECT_TRUE(IsChinesePrcLangId(0x0804));
  for (std::uint16_t other : {0x0404, 0x0C04, 0x1004, 0x0409, 0x0000}) {
    EXPECT_FALSE(IsChinesePrcLangId(other)) << other;
  }
}

// An empty result means the button is left as it is, which differs from disabling it. Both id
// pairs are set so that each can be seen to match; the row with 4B4X reads as vendor id 0 and
// matches neither.
TEST(DialogCoreNotices, DecideTheStartButtonFromPackageDevicesOnInterfaceFour) {
  PackageSettings s;
  s.PrimaryVid = kVid;
  s.PrimaryPid = kPrimaryPid;
  s.SecondaryVid = kVid;
  s.SecondaryPid = 0x5A02;
  using K = iap::DeviceNotice::Kind;
  const struct Case {
    K kind;
    const char* name;
    bool workerActive;
    std::optional<StartButtonLook> expected;
  } cases[] = {
      {K::Arrival, "VID_4B45&PID_5A01&MI_04", false, StartButtonLook{156, 142, true}},
      {K::Removal, "VID_4B45&PID_5A01&MI_04", false, StartButtonLook{144, 142, false}},
      {K::Arrival, "vid_4b45&pid_5a02&mi_04", false, StartButtonLook{156, 142, true}},
      {K::Removal, "VID_4B45&PID_5A02&MI_04", false, StartButtonLook{144, 142, false}},
      {K::Arrival, "VID_4B45&PID_5A01&MI_00", false, std::nullopt},
      {K::Arrival, "VID_4B45&PID_5A01&MI_02", false, std::nullopt},
      {K::Arrival, "VID_4B45&PID_5A03&MI_04", false, std::nullopt},
      {K::Arrival, "VID_4B4X&PID_5A01&MI_04", false, std::nullopt},
      {K::Arrival, "PID_5A01&MI_04", false, std::nullopt},
      // During a run the worker decides at its end.
      {K::Arrival, "VID_4B45&PID_5A01&MI_04", true, std::nullopt},
      {K::Removal, "VID_4B45&PID_5A01&MI_04", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoticeDecision({c.kind, c.name}, c.workerActive, s), c.expected) << c.name;
  }
}

TEST(DialogCoreSeam, StartButtonNoticesAndFocusGoThroughTheFrontEnd) {
  Fixture f(EmbeddedResources());
  f.core.OnInitDialog();
  f.ui.log.clear();
  // The seam repaints at once; the start-up check did not.
  f.core.SetStartButton(kStartReadyBitmap, true);
  EXPECT_EQ(f.ui.log,
            (std::vector<std::string>{"pictures 1000 156/142", "enable 1000 1", "repaint 1000"}));
  f.ui.log.clear();
  // The sample package loaded by OnInitDialog supplies the ids this name is matched against;
  // without that call the notice would be compared with whatever the state holds by default.
  f.core.OnDeviceNotice({iap::DeviceNotice::Kind::Removal, "VID_4B45&PID_5A01&MI_04"});
  EXPECT_EQ(f.ui.log,
            (std::vector<std::string>{"pictures 1000 144/142", "enable 1000 0", "repaint 1000"}));
  f.ui.log.clear();
  // Interface 2 is not the package's interface, so this call must leave no line. The single focus
  // line expected below comes from the next call.
  f.core.OnDeviceNotice({iap::DeviceNotice::Kind::Arrival, "VID_4B45&PID_5A01&MI_02"});
  f.core.OnDialogFocus();
  EXPECT_EQ(f.ui.log, std::vector<std::string>{"focus 1000"});
}

TEST(DialogCoreProgress, RestartFinishAndStopCommands) {
  // The fields read in the order they are carried out: stop the timer, flatten the edge, set a
  // position, the position itself, start the timer. Finish stops without restarting, and only
  // Restart flattens the edge.
  EXPECT_EQ(ProgressCommandFor(ProgressMode::Restart, 30),
            (ProgressCommand{true, true, true, 30, true}));
  EXPECT_EQ(ProgressCommandFor(ProgressMode::Finish, 100),
            (ProgressCommand{true, false, true, 100, false}));
  EXPECT_EQ(StopCommand(), (ProgressCommand{true, false, false, 0, false}));

  // Carried out in order: stop, flat edge, position, start.
  const test::MapResources noResources;  // outlives the fixture, which keeps a reference
  Fixture f(noResources);
  // Restart yields four log lines, Finish two and the plain stop one, which makes the seven
  // expected below. Each of them stops the timer first, so a running timer is never started a
  // second time.
  f.core.SetProgress(ProgressMode::Restart, 50);
  f.core.SetProgress(ProgressMode::Finish, 100);
  f.core.StopProgressTimer();
  EXPECT_EQ(f.ui.log,
            (std::vector<std::string>{"timer.stop", "bar.flat", "bar.pos 50", "timer.start",
                                      "timer.stop", "bar.pos 100", "timer.stop"}));
}

TEST(DialogCoreProgress, TicksMapTheCounter) {
  const test::MapResources noResources;  // outlives the fixture, which keeps a reference
  Fixture f(noResources);
  // Below 10 the bar shows one more than the counter, so 0 becomes 1 and 9 becomes 10; from 10 to
  // 100 it shows the counter itself. 150 is held at 100, and -1 ends at 100 as well, not at 0.
  const std::pair<int, int> cases[] = {{0, 1},     {9, 10},    {10, 10}, {55, 55},
                                       {100, 100}, {150, 100}, {-1, 100}};
  for (const auto& [counter, shown] : cases) {
    f.ui.log.clear();
    f.iap.progress = counter;
    f.core.OnProgressTick();
    EXPECT_EQ(f.core.ProgressValue(), static_cast<std::uint32_t>(shown)) << counter;
    EXPECT_EQ(f.ui.log, std::vector<std::string>{"bar.pos " + std::to_string(shown)});
  }
}

// Space is taken on release as well as on press, because a focused push button reacts to that key
// by itself. Pressing it starts only while the start button is enabled; Escape counts on the press
// alone.
TEST(DialogCoreKeys, SpaceNeverReachesAControlAndEscapeEnds) {
  const struct Case {
    DialogKey key;
    bool down;
    bool startEnabled;
    KeyAction expected;
  } cases[] = {
      {DialogKey::Space, true, true, KeyAction::Start},
      {DialogKey::Space, true, false, KeyAction::Swallow},
      {DialogKey::Space, false, true, KeyAction::Swallow},
      {DialogKey::Escape, true, false, KeyAction::Close},
      {DialogKey::Escape, false, false, KeyAction::PassOn},
      {DialogKey::Other, true, true, KeyAction::PassOn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyActionFor(c.key, c.down, c.startEnabled), c.expected)
        << static_cast<int>(c.key) << c.down << c.startEnabled;
  }
}

TEST(DialogCoreClose, EndsOnceAndNoBoxHoldsTheEndUp) {
  const test::MapResources noResources;  // outlives the fixture, which keeps a reference
  Fixture f(noResources);
  EXPECT_TRUE(f.core.OnKey(DialogKey::Escape, true));
  // A second way of closing after Escape has already ended the program; it must not add another
  // "end" line.
  f.core.OnClose();
  // Once the core is quitting the message is dropped without reaching PresentMessage, so a late
  // report cannot hold the program open with a modal box.
  f.core.ShowMessage(UiMessage{"late", "Error", true, false});
  EXPECT_EQ(f.ui.log, std::vector<std::string>{"end"});
  EXPECT_TRUE(f.core.Quitting());
}

TEST(DialogCoreStart, RefusedWhileAnUpgradeRuns) {
  const test::MapResources noResources;  // outlives the fixture, which keeps a reference
  Fixture f(noResources);
  f.core.Upgrade().WorkerActive.store(1);
  // With the button enabled Space means Start, so the refusal can only come from the active
  // worker. OnKey still returns true, because the key is consumed either way.
  f.ui.startEnabled = true;
  EXPECT_TRUE(f.core.OnKey(DialogKey::Space, true));
  // Nothing reloaded, nothing shown: the running worker owns the window.
  EXPECT_TRUE(f.ui.log.empty());
  // Cleared so that the fixture is not torn down with a run still marked as active.
  f.core.Upgrade().WorkerActive.store(0);
}

// The last two flags of UiMessage decide whether the box has an owner and whether its buttons are
// forced to English. Forcing shows as language id 0x0409 in the rule, while 0 leaves the choice to
// the system.
TEST(DialogCoreMessages, OwnerButtonsAndLanguage) {
  const MessageBoxRule owned = MessageBoxRuleFor(UiMessage{"t", "Error", true, false});
  EXPECT_EQ(owned, (MessageBoxRule{true, true, true, false, 0}));
  const MessageBoxRule english = MessageBoxRuleFor(UiMessage{"t", "Info", false, true});
  EXPECT_EQ(english, (MessageBoxRule{false, true, true, false, 0x0409}));
  // The second argument says whether the system's own button text is Chinese. It matters only
  // while the rule names no language: the English rule gives "OK" even with true.
  EXPECT_STREQ(OkButtonText(owned, true), "确定");
  EXPECT_STREQ(OkButtonText(owned, false), "OK");
  EXPECT_STREQ(OkButtonText(english, true), "OK");
}

// The engine reports; the window decides what each report becomes.
TEST(DialogCoreRun, EngineEventsBecomeTheWindowsOperations) {
  using test::UiEvent;
  // The last flag says the text is Chinese. The presenter turns it round for the box, so false
  // here becomes true, forced English buttons, in the event below.
  const UserMessage english{"Erase failed!", "Error", false};
  const UiEvent englishBox = UiEvent::Message("Erase failed!", "Error", true, true);
  // Each row makes one report to a fresh presenter and lists every window event it may cause, in
  // order. An unexpected extra event fails the row just as a missing one does.
  struct Row {
    const char* name;
    std::function<void(RunPresenter&)> report;
    std::vector<UiEvent> window;
  };
  const Row rows[] = {
      {"run begins", [](RunPresenter& p) { p.RunBegins(); }, {UiEvent::StartButton(144, false)}},
      {"failure while erasing stops the bar after the box",
       [&](RunPresenter& p) { p.TargetTells(TargetType::Dongle, UpgradeStep::Erasing, english); },
       {englishBox, UiEvent::StopTimer()}},
      {"failure while verifying too",
       [&](RunPresenter& p) { p.TargetTells(TargetType::Dongle, UpgradeStep::Verifying, english); },
       {englishBox, UiEvent::StopTimer()}},
      {"a failed end leaves the bar running",
       [&](RunPresenter& p) { p.TargetTells(TargetType::Dongle, UpgradeStep::Finishing, english); },
       {englishBox}},
      {"Chinese texts have the system's buttons",
       [](RunPresenter& p) {
         p.TargetTells(TargetType::Dongle, UpgradeStep::Searching, {"设备未连接!", "Error", true});
       },
       {UiEvent::Message("设备未连接!", "Error", true, false)}},
      {"download begins",
       [](RunPresenter& p) { p.DownloadBegins(TargetType::Dongle, 50); },
       {UiEvent::Progress(ProgressMode::Restart, 50)}},
      {"the dongle alone finishes the bar",
       [](RunPresenter& p) { p.DownloadEnds(TargetType::Dongle); },
       {UiEvent::Progress(ProgressMode::Finish, 100)}},
      {"run reported",
       [](RunPresenter& p) {
         p.RunReported({true, "Upgrade successful", {"x", "Info", false}});
       },
       {UiEvent::Status("Upgrade successful"), UiEvent::Message("x", "Info", true, true)}},
      {"run ends with a device",
       [](RunPresenter& p) { p.RunEnds(true); },
       {UiEvent::StartButton(156, true)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PackageState state;
    test::RecordingUi ui;
    RunPresenter presenter(ui, state);
    row.report(presenter);
    EXPECT_EQ(ui.Events(), row.window);
  }
  // With a keyboard in the run the next target restarts the bar.
  PackageState state;
  // Without an enabled keyboard the dongle's end sends Finish at 100. Here keyboard A's end must
  // send nothing, so the bar is not declared full while the run may go on.
  state.KeyboardAEnabled.store(1);
  test::RecordingUi ui;
  RunPresenter(ui, state).DownloadEnds(TargetType::KeyboardA);
  EXPECT_TRUE(ui.Events().empty());
}

TEST(DialogCoreRun, LoadsShowTheirRefusalOrTheReadyText) {
  using test::UiEvent;
  // Builds a load that failed with the given reason and text; the language flag travels inside the
  // message, as it does for run reports.
  const auto refused = [](LoadRefusal refusal, const char* text, bool chinese) {
    PackageLoad load;
    load.refusal = refusal;
    load.message = UserMessage{text, "Error", chinese};
    return load;
  };
  PackageLoad english;
  english.packageRead = true;
  english.chinese = false;
  PackageLoad slot;  // a slot image: nothing to show
  // The box depends on the reason as well as on the language. A rejected English package has no
  // owner and forced English buttons, whereas the out-of-memory text, though English too, keeps
  // the owner and the system's buttons.
  const struct {
    PackageLoad load;
    std::vector<UiEvent> window;
  } rows[] = {
      {refused(LoadRefusal::Rejected, "资源解压失败", true),
       {UiEvent::Message("资源解压失败", "Error", true, false)}},
      {refused(LoadRefusal::Rejected, "Resource decompression failed!", false),
       {UiEvent::Message("Resource decompression failed!", "Error", false, true)}},
      {refused(LoadRefusal::OutOfMemory, "Apply for memory failed!", false),
       {UiEvent::Message("Apply for memory failed!", "Error", true, false)}},
      {english, {UiEvent::Status("Please do not unplug the dongle after you click start!!")}},
      {slot, {}},
  };
  for (const auto& row : rows) {
    PackageState state;
    test::RecordingUi ui;
    RunPresenter(ui, state).ShowLoad(row.load);
    EXPECT_EQ(ui.Events(), row.window);
  }
}

// The second identical OnSize must give the same placements. Offsets are taken from the registered
// rectangle and the initial size, so they do not add up from call to call.
TEST(DialogCoreLayout, AnchoredControlsFollowFromTheirRegisteredRectangles) {
  const test::MapResources noResources;  // outlives the fixture, which keeps a reference
  Fixture f(noResources);
  f.core.OnInitDialog();
  f.core.AnchorControl(kIdStatus, 50, 0, 0, 100);
  f.ui.moves.clear();
  f.core.OnSize(336, 180);
  f.core.OnSize(336, 180);
  ASSERT_EQ(f.ui.moves.size(), 4u);
  EXPECT_EQ(f.ui.moves[0].second, (AnchorPlacement{130, 123, 101, 32}));
  // The width changed by -3 and the height by -5. Half of -3 truncates to -1, so x goes from 60 to
  // 59; the full -5 is added to the height, 28 to 23.
  EXPECT_EQ(f.ui.moves[1].second, (AnchorPlacement{59, 52, 218, 23}));
  EXPECT_EQ(f.ui.moves[3].second, f.ui.moves[1].second);
  EXPECT_EQ(f.ui.log.back(), "invalidate");
}

TEST(WindowGeometry, TemplateInPixelsAndTheOutline) {
  EXPECT_EQ(dialog_template::ClientRect(), (PixelRect{0, 0, 339, 185}));
  EXPECT_EQ(dialog_template::StatusLabelRect(), (PixelRect{60, 52, 218, 28}));
  EXPECT_EQ(dialog_template::StartButtonRect(), (PixelRect{131, 124, 75, 23}));
  // The outline is not the client rectangle itself: its right edge, 342, lies beyond the 339 pixel
  // client width, while its bottom, 183, stays inside the height of 185.
  const RoundRectOutline outline = WindowOutline(dialog_template::ClientRect());
  EXPECT_EQ(outline, (RoundRectOutline{1, 1, 342, 183, 6}));
  const auto rects = OutlineRectangles(outline);
  // Body plus two shortened rows at the top and at the bottom.
  ASSERT_EQ(rects.size(), 5u);
  // The body covers rows 3 to 180 and the four single rows cover 1, 2, 181 and 182, so nothing is
  // painted twice. The outer rows lose two pixels at each side and the inner ones lose one, which
  // rounds the corners.
  EXPECT_EQ(rects[0], (PixelRect{1, 3, 341, 178}));
  EXPECT_EQ(rects[1], (PixelRect{3, 1, 337, 1}));
  EXPECT_EQ(rects[2], (PixelRect{3, 182, 337, 1}));
  EXPECT_EQ(rects[3], (PixelRect{2, 2, 339, 1}));
  EXPECT_EQ(rects[4], (PixelRect{2, 181, 339, 1}));
}

TEST(LabelModel, AlignmentBackColourAndFontRules) {
  LabelModel label;
  EXPECT_TRUE(label.Transparent());
  // Masked with the flag, so further actions in the returned set do not matter to this check.
  EXPECT_EQ(label.PreSubclassWindow() & kRecreateFont, unsigned{kRecreateFont});
  EXPECT_EQ(label.StyleBits(), kSsCenter | kSsCenterImage);
  EXPECT_EQ(label.FontSpec().faceName, "宋体");

  // Horizontal 2 and 3 both mean right, 1 means centre and 0 left. Vertically only 1 sets the
  // centre-image bit; 2 leaves it clear, just as 0 does.
  const struct {
    int h, v;
    std::uint32_t bits;
    TextPlacement placement;
  } alignments[] = {
      {2, 1, kSsRight | kSsCenterImage, {HAlign::Right, true}},
      {3, 0, kSsRight, {HAlign::Right, false}},
      {1, 2, kSsCenter, {HAlign::Centre, false}},
      {0, 1, kSsCenterImage, {HAlign::Left, true}},
  };
  for (const auto& a : alignments) {
    label.SetAlignment(a.h, a.v);
    EXPECT_EQ(label.StyleBits(), a.bits) << a.h << "," << a.v;
    EXPECT_EQ(label.Placement(), a.placement) << a.h << "," << a.v;
  }

  // A transparent label turns opaque even in its own colour; then the same
  // colour does nothing.
  EXPECT_EQ(label.SetBackColor(Rgb{250, 250, 250}), unsigned{kRedrawLabel});
  EXPECT_FALSE(label.Transparent());
  EXPECT_EQ(label.SetBackColor(Rgb{250, 250, 250}), unsigned{kRedrawNothing});

  // Bold and underline stay on.
  label.SetLabelFont(16, "宋体", 1, 1);
  // Passes 0 for weight and underline after a call that set them; height and face are replaced,
  // the two styles are not reset.
  label.SetLabelFont(12, "黑体", 0, 0);
  EXPECT_EQ(label.FontSpec().weight, 700);
  EXPECT_EQ(label.FontSpec().underline, 1);
  // Negative because a Windows font height below zero asks for the character height rather than
  // the cell height. The line pitch is the same number without the sign.
  EXPECT_EQ(label.FontSpec().height, -12);
  EXPECT_EQ(label.LinePitch(), 12);

  // A new text first has what lies under the label repainted.
  EXPECT_EQ(label.SetText("x"), kRedrawUnderLabel | kRedrawLabel);
}

// A Windows face name has room for 32 characters including the terminating zero, which leaves 31.
// The CJK name stops at 30 bytes, ten whole characters, because a 31st byte would be the first
// third of the next one.
TEST(LabelModel, FaceNamesAreCutWithoutSplittingACharacter) {
  EXPECT_EQ(FitFaceName("宋体"), "宋体");
  const std::string eleven(11 * 3, 'x');  // 33 bytes
  EXPECT_EQ(FitFaceName(eleven).size(), 31u);
  std::string cjk;
  for (int i = 0; i < 11; ++i) cjk += "宋";  // 33 bytes of 3-byte characters
  EXPECT_EQ(FitFaceName(cjk).size(), 30u);
}

}  // namespace
}  // namespace kez
