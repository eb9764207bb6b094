// The worker over all targets, the Start logic and the tick mapping, with the
// real loaders on packages built by the packer.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "engine_fixture.h"
#include "resources.h"
#include "progress.h"
#include "upgrade_observer.h"
#include "upgrade_worker.h"

namespace kez::test {
namespace {

// The names of the upgraded targets go in front of this text; with no target enabled it is the
// whole message.
constexpr const char* kEnglishDone = "[Upgrade successful! please click ok and close the tool]";

// Tests publish resources and then call Run, which has finished the whole run by the time it
// returns. The tests that start a worker through OnStart have to synchronize with its thread
// themselves.
class WorkerTest : public EngineTest {
 protected:
  // Package (dongle image seed 1), keyboard A (seed 2) and B (seed 3); the
  // keyboard slots carry other identifiers, which must not matter.
  void Publish(std::uint8_t language, std::uint8_t targets) {
    resources.Set(kPackageResourceId, BuildResource(Description(language, targets), DongleImage()));
    // The slot's own target bits are 0. The keyboards are upgraded all the same, because the bits
    // in the main package decide.
    PackageDescription slot = Description(language, 0);
    slot.settings.PrimaryVid = 0x9999;
    slot.settings.ChipType = 0x77;
    resources.Set(kKeyboardAResourceId, BuildResource(slot, KeyboardImage(2)));
    resources.Set(kKeyboardBResourceId, BuildResource(slot, KeyboardImage(3)));
  }
  static std::vector<std::uint8_t> DongleImage() { return BinaryImage(0x180, 0x2C, 1); }
  // 0x21 shares its high nibble with the dongle image's 0x2C, so one fake chip accepts both. The
  // seed makes the contents differ, which lets a test tell from programImages which image was
  // sent.
  static std::vector<std::uint8_t> KeyboardImage(std::uint8_t seed) {
    return BinaryImage(0x140, 0x21, seed);
  }
  // Start, as the CLI does it: load the package, then the worker.
  int Run() { return RunUpgrade(ctx); }
};

TEST_F(WorkerTest, DongleOnlyInEnglishAndChinese) {
  struct Case {
    std::uint8_t language;
    UiEvent box;
    const char* status;
  };
  const Case cases[] = {
      {0, UiEvent::Message(std::string("[Dongle]") + kEnglishDone, "Info", true, true),
       "Upgrade successful"},
      {1, UiEvent::Message("[Dongle]固件下载成功!", "KEZ_IAPTOOL", true, false), "升级成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ui.Clear();
    iap.calls.clear();
    Publish(c.language, kTargetDongleBit);
    ASSERT_EQ(Run(), 1);
    const auto events = ui.Events();
    // The checks below count back from the end of the vector and need these events to exist.
    ASSERT_GE(events.size(), 4u);
    // A run closes with the status text, then the box, then the Start button. The button ends up
    // blocked here because the fake reports no device present.
    EXPECT_EQ(events[events.size() - 3], UiEvent::Status(c.status));
    EXPECT_EQ(events[events.size() - 2], c.box);
    EXPECT_EQ(events.back(), UiEvent::StartButton(kStartBlockedBitmap, false));
    // programImages is not cleared between the cases, so back() picks the image of the current
    // one.
    EXPECT_EQ(iap.programImages.back(), DongleImage());
    EXPECT_EQ(ctx.WorkerActive.load(), 0);
  }
}

TEST_F(WorkerTest, AllThreeTargetsInOrder) {
  Publish(0, kTargetDongleBit | kTargetKeyboardABit | kTargetKeyboardBBit);
  // This script answers the presence check after the run, not the searches of the sequence, and is
  // what makes the last event a ready Start button.
  iap.presence = [](std::uint16_t vid, auto) { return vid == kPrimaryVid ? 1 : 0; };
  ASSERT_EQ(Run(), 1);

  EXPECT_EQ(ui.Messages().size(), 1u);
  EXPECT_EQ(Messages().front(), std::string("[Firmware][FirmwareB][Dongle]") + kEnglishDone);
  EXPECT_EQ(ui.Messages().front().caption, "Info");
  EXPECT_EQ(iap.programImages, (std::vector<std::vector<std::uint8_t>>{
                                   KeyboardImage(2), KeyboardImage(3), DongleImage()}));
  // The keyboard slots' own identifiers and chip type are never used.
  EXPECT_EQ(iap.Count(PrimarySearch()), 3);
  std::vector<std::string> selectors;
  for (const auto& c : iap.calls)
    if (c.rfind("DevInfo", 0) == 0) selectors.push_back(c);
  // Each target is selected once when found and again right before it is verified.
  EXPECT_EQ(selectors, (std::vector<std::string>{"DevInfo 2", "DevInfo 2", "DevInfo 3", "DevInfo 3",
                                                 "DevInfo 1", "DevInfo 1"}));

  std::vector<UiEvent> progress;
  for (const UiEvent& e : ui.Events())
    if (e.kind == UiEvent::Kind::Progress) progress.push_back(e);
  // Each target restarts the bar at its own position, and none sends Finish, unlike a run with the
  // dongle alone.
  EXPECT_EQ(progress, (std::vector<UiEvent>{UiEvent::Progress(ProgressMode::Restart, 0),
                                            UiEvent::Progress(ProgressMode::Restart, 30),
                                            UiEvent::Progress(ProgressMode::Restart, 50)}));
  EXPECT_EQ(ui.Events().front(),
            UiEvent::Status("Please do not unplug the dongle after you click start!!"));
  EXPECT_EQ(ui.Events().back(), UiEvent::StartButton(kStartReadyBitmap, true));
}

// Writes down what the engine tells a front end, and can stop the run before
// a given target.
class RecordingObserver final : public UpgradeObserver {
 public:
  void RunBegins() override { log.push_back("run"); }
  // While stopBefore is empty the answer is false for each target, so the observer only records.
  bool StopBeforeTarget(TargetType target) override {
    return stopBefore.has_value() && *stopBefore == target;
  }
  void TargetBegins(TargetType t) override { log.push_back("begin " + Name(t)); }
  // The step is logged by its enum value, so the expected logs depend on those numbers.
  void StepBegins(TargetType, UpgradeStep step) override {
    log.push_back("step " + std::to_string(static_cast<int>(step)));
  }
  void TargetEnds(const TargetOutcome& outcome) override {
    // A refused input has no callback of its own. It arrives as the failure kind of the outcome
    // and is logged as an extra line before the end line.
    if (outcome.failure == FailureKind::InputRefused)
      log.push_back("input " + Name(outcome.target));
    log.push_back("end " + Name(outcome.target) + (outcome.upgraded ? " ok" : " failed"));
    outcomes.push_back(outcome);
  }
  static std::string Name(TargetType t) { return std::to_string(static_cast<int>(t)); }

  std::optional<TargetType> stopBefore;
  std::vector<std::string> log;
  std::vector<TargetOutcome> outcomes;
};

TEST_F(WorkerTest, ObserverFollowsEveryStepAndCanStopBeforeATarget) {
  Publish(0, kTargetDongleBit | kTargetKeyboardABit | kTargetKeyboardBBit);
  RecordingObserver observer;
  observer.stopBefore = TargetType::KeyboardB;
  // The observer is a local variable, and the pointer is used only during Run, which returns
  // before the observer goes away.
  window.also = &observer;
  // An interrupted run returns 0 although keyboard A was upgraded. In the log below step 7 comes
  // between 1 and 3, so the enum values do not give the running order.
  EXPECT_EQ(Run(), 0);
  // Loading, searching, identifying, erasing, writing, verifying, finishing
  // for keyboard A; keyboard B is never begun and nothing is reported for it.
  EXPECT_EQ(observer.log,
            (std::vector<std::string>{"run", "begin 2", "step 0", "step 1", "step 7", "step 3",
                                      "step 4", "step 5", "step 6", "end 2 ok"}));
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(iap.programImages, (std::vector<std::vector<std::uint8_t>>{KeyboardImage(2)}));
}

// The device is held from before the first search to after the last target,
// whichever way the run ends; a hold another program has refused sends nothing.
TEST_F(WorkerTest, TheDeviceIsHeldForTheWholeRun) {
  struct Case {
    const char* name;
    std::function<void(FakeIap&, RecordingObserver&)> arrange;
    int result;
    bool released;
  };
  const Case cases[] = {
      {"success", [](FakeIap&, RecordingObserver&) {}, 1, true},
      {"failure",
       [](FakeIap& f, RecordingObserver&) {
         // Keyboard A's erase passes and keyboard B's is refused, so the run fails in the middle,
         // with the device already held.
         f.erase.queue = {1, 0};
       },
       0, true},
      {"interrupt", [](FakeIap&, RecordingObserver& o) { o.stopBefore = TargetType::KeyboardB; }, 0,
       true},
      {"refused",
       [](FakeIap& f, RecordingObserver&) {
         f.holdResult = IAPEXT_HOLD_HELD;
         f.holderPid = 4242;
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIap fake;
    // Each case gets its own context, so the port and observer set below stay out of ctx. The
    // empty wait function keeps the searches from taking real time.
    UpgradeContext run(state, fake, resources, [](std::chrono::milliseconds) {});
    RecordingObserver observer;
    RecordedRun shown(ui, state);
    shown.also = &observer;
    run.observer = &shown;
    run.devicePort = "1-4.2";
    c.arrange(fake, observer);
    Publish(0, kTargetDongleBit | kTargetKeyboardABit | kTargetKeyboardBBit);
    EXPECT_EQ(RunUpgrade(run), c.result);
    // front() on an empty vector is undefined, so the case must stop here if nothing was called.
    ASSERT_FALSE(fake.calls.empty());
    EXPECT_EQ(fake.calls.front(), "Hold 1-4.2");
    EXPECT_EQ(fake.Count("Hold"), 1);
    // A refused hold was never obtained, so there is nothing to release.
    EXPECT_EQ(fake.Count("Release"), c.released ? 1 : 0);
    // Released before the presence check that follows the run.
    const auto release = std::find(fake.calls.begin(), fake.calls.end(), "Release");
    if (c.released) {
      // The range starts at Release itself, which is the one call counted. A total of 1 therefore
      // means that only SearchDevEx calls come after it.
      EXPECT_EQ(
          std::count_if(release, fake.calls.end(),
                        [](const std::string& call) { return call.rfind("SearchDevEx", 0) != 0; }),
          1);
    }
  }
  // The refused hold: the first target ends in use by that program, nothing sent.
  FakeIap fake;
  fake.holdResult = IAPEXT_HOLD_HELD;
  fake.holderPid = 4242;
  // No devicePort is set on this context, so the hold is logged as "Hold " with nothing after the
  // space.
  UpgradeContext run(state, fake, resources, [](std::chrono::milliseconds) {});
  RecordingObserver observer;
  RecordedRun shown(ui, state);
  shown.also = &observer;
  run.observer = &shown;
  Publish(0, kTargetKeyboardABit);
  EXPECT_EQ(RunUpgrade(run), 0);
  EXPECT_EQ(fake.Count("Search 25"), 0);
  EXPECT_EQ(fake.Count("Erase"), 0);
  // The outcomes are indexed below, so this check must end the test if none was recorded.
  ASSERT_EQ(observer.outcomes.size(), 1u);
  EXPECT_EQ(observer.outcomes[0].failure, FailureKind::InUse);
  EXPECT_EQ(observer.outcomes[0].holderPid, 4242);
  EXPECT_EQ(observer.outcomes[0].change, DeviceChange::Untouched);
  EXPECT_EQ(fake.calls.front(), "Hold ");
}

TEST_F(WorkerTest, ObserverHearsOfARefusedImage) {
  // A keyboard A slot holding no resource cannot be loaded.
  Publish(0, kTargetKeyboardABit);
  resources.Set(kKeyboardAResourceId, {});
  RecordingObserver observer;
  window.also = &observer;
  EXPECT_EQ(Run(), 0);
  // "step 0", the loading, is the only step: a refused image ends the target before any search
  // begins.
  EXPECT_EQ(observer.log,
            (std::vector<std::string>{"run", "begin 2", "step 0", "input 2", "end 2 failed"}));
}

TEST_F(WorkerTest, NoTargetsStillReportsAndRechecks) {
  Publish(0, 0x02);  // bit 1 enables nothing
  ASSERT_EQ(Run(), 1);
  EXPECT_EQ(Messages(), (std::vector<std::string>{kEnglishDone}));
  // No target means no sequence, so the only calls are the presence checks for the primary and the
  // secondary pair.
  EXPECT_EQ(iap.calls,
            (std::vector<std::string>{"SearchDevEx 1a2b:0001", "SearchDevEx 3c4d:0002"}));
}

TEST_F(WorkerTest, KeyboardBEraseFailureStopsBeforeTheDongle) {
  Publish(0, kTargetDongleBit | kTargetKeyboardABit | kTargetKeyboardBBit);
  // The first answer goes to keyboard A and the second to keyboard B, since targets run in that
  // order.
  iap.erase.queue = {1, 0};
  EXPECT_EQ(Run(), 0);
  // The sequence reports the cause first, and the worker then adds its numbered message naming the
  // target.
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Erase failed!", "FirmwareB upgrade unsuccessful![Err#2]"}));
  // Selector 1 is the dongle. One failed target ends the run, so the dongle is never selected
  // although its bit is set.
  EXPECT_EQ(iap.Count("DevInfo 1"), 0);
  EXPECT_EQ(iap.programImages, (std::vector<std::vector<std::uint8_t>>{KeyboardImage(2)}));
  const auto events = ui.Events();
  EXPECT_EQ(events[events.size() - 3], UiEvent::Status("Upgrade failed"));
}

TEST_F(WorkerTest, BadKeyboardASlotSendsNothing) {
  Publish(0, kTargetDongleBit | kTargetKeyboardABit);
  // A slot full of 0x5A bytes does not decompress, so the failure is an image load, Err#1, and the
  // dongle after it is not tried either.
  resources.Set(kKeyboardAResourceId, std::vector<std::uint8_t>(kImageBufferSize, 0x5A));
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Resource decompression failed!",
                                                  "Firmware upgrade unsuccessful![Err#1]"}));
  EXPECT_EQ(iap.calls,
            (std::vector<std::string>{"SearchDevEx 1a2b:0001", "SearchDevEx 3c4d:0002"}));
}

// Each target's numbered failure, image load (Err#1) or sequence (Err#2), in
// both languages. The worker runs without Start so that the dongle's own
// package load can fail.
TEST_F(WorkerTest, NumberedFailures) {
  struct Case {
    std::uint8_t targets;
    int missingResource;  // 0: none missing, the sequence fails instead
    const char* zh;
    const char* en;
  };
  const Case cases[] = {
      {kTargetKeyboardABit, kKeyboardAResourceId, "键盘A固件升级失败[Err#1]!",
       "Firmware upgrade unsuccessful![Err#1]"},
      {kTargetKeyboardABit, 0, "键盘A固件升级失败[Err#2]!",
       "Firmware upgrade unsuccessful![Err#2]"},
      {kTargetKeyboardBBit, kKeyboardBResourceId, "键盘B固件升级失败[Err#1]!",
       "FirmwareB upgrade unsuccessful![Err#1]"},
      {kTargetKeyboardBBit, 0, "键盘B固件升级失败[Err#2]!",
       "FirmwareB upgrade unsuccessful![Err#2]"},
      {kTargetDongleBit, kPackageResourceId, "Dongle固件升级失败[Err#1]!",
       "Dongle firmware update unsuccessfu![Err#1]"},
      {kTargetDongleBit, 0, "Dongle固件升级失败[Err#2]!",
       "Dongle firmware update unsuccessfu![Err#2]"},
  };
  for (const Case& c : cases) {
    for (std::uint8_t language : {0, 1}) {
      SCOPED_TRACE(std::string(c.en) + (language ? " zh" : " en"));
      Publish(language, c.targets);
      // Puts the package into the state directly, because calling UpgradeWorker skips the load
      // that would have filled it.
      Install(Description(language, c.targets), DongleImage());
      if (c.missingResource != 0) resources.Erase(c.missingResource);
      iap = FakeIap();
      // Refusing End fails the sequence at its last call, which yields Err#2. Rows with a missing
      // resource fail before they reach it.
      iap.end.fallback = 0;
      ui.Clear();

      EXPECT_EQ(UpgradeWorker(ctx), 0);
      const auto messages = ui.Messages();
      // The first message gives the cause and the second is the numbered one checked below.
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[1].text, language ? c.zh : c.en);
      EXPECT_EQ(messages[1].caption, "Error");
      EXPECT_EQ(messages[1].englishButtons, language == 0);
      // Called on its own, the worker blocks the Start button before it reports anything else.
      EXPECT_EQ(ui.Events().front(), UiEvent::StartButton(kStartBlockedBitmap, false));
      EXPECT_EQ(ctx.WorkerActive.load(), 0);
    }
  }
}

TEST_F(WorkerTest, RecheckSetsTheStartButtonFromEitherPair) {
  struct Case {
    std::uint16_t presentVid;
    UiEvent button;
  };
  // A vendor ID of 0 belongs to neither pair, so this case stands for no device being present.
  for (const Case& c : {Case{kPrimaryVid, UiEvent::StartButton(kStartReadyBitmap, true)},
                        Case{kSecondaryVid, UiEvent::StartButton(kStartReadyBitmap, true)},
                        Case{0, UiEvent::StartButton(kStartBlockedBitmap, false)}}) {
    SCOPED_TRACE(c.presentVid);
    // With no targets enabled the run goes straight to its closing report and recheck, so no
    // upgrade result can influence the button.
    Publish(0, 0);
    ui.Clear();
    iap.presence = [&c](std::uint16_t vid, auto) { return vid == c.presentVid ? 1 : 0; };
    Run();
    EXPECT_EQ(ui.Events().back(), c.button);
  }
}

TEST_F(WorkerTest, StartIsRefusedWhileBusyOrActive) {
  Publish(0, kTargetDongleBit);
  // The two flags are raised one at a time to show that either one alone is enough to refuse a
  // start.
  ctx.UpgradeBusy = 1;
  EXPECT_EQ(OnStart(ctx), 0);
  ctx.UpgradeBusy = 0;
  ctx.WorkerActive = 1;
  EXPECT_EQ(OnStart(ctx), 0);
  EXPECT_EQ(RunUpgrade(ctx), 0);
  EXPECT_TRUE(ui.Events().empty());  // not even the package was loaded
  EXPECT_TRUE(iap.calls.empty());
}

TEST_F(WorkerTest, FailedPackageLoadStartsNoWorker) {
  // 64 zero bytes do not form a package, so the load fails and shows its one message.
  resources.Set(kPackageResourceId, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(OnStart(ctx), 0);
  EXPECT_EQ(ctx.WorkerActive.load(), 0);
  // A joinable thread here would mean that a worker had been started before the load result was
  // known.
  EXPECT_FALSE(ctx.workerThread.joinable());
  EXPECT_EQ(ui.Messages().size(), 1u);
  EXPECT_TRUE(iap.calls.empty());
}

// A second Start while the worker sits in its success box is refused; once the
// worker is done, Start works again.
TEST_F(WorkerTest, OneWorkerAtATime) {
  Publish(0, kTargetDongleBit);
  std::mutex m;
  std::condition_variable cv;
  bool inBox = false;
  bool release = false;
  // The handler runs on the worker's thread and blocks it inside the success box. inBox tells the
  // test that the worker has arrived, and release lets it go; both are guarded by m.
  ui.onEvent = [&](const UiEvent& e) {
    if (e.kind != UiEvent::Kind::Message) return;
    std::unique_lock lock(m);
    inBox = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };

  ASSERT_EQ(OnStart(ctx), 1);
  // The refusal must not depend on how far the new thread has got, so OnStart itself has to mark
  // the worker active before it returns.
  EXPECT_EQ(OnStart(ctx), 0);  // before the worker has even begun
  {
    std::unique_lock lock(m);
    // The time limit turns a worker that never reaches its box into a failed test instead of a
    // hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inBox; }));
  }
  EXPECT_EQ(ctx.WorkerActive.load(), 1);
  EXPECT_EQ(OnStart(ctx), 0);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Polls for at most 1000 times 5 ms, about five seconds. The thread is not joined here, because
  // the test is about the flag that permits the next start.
  for (int i = 0; i < 1000 && ctx.WorkerActive.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ctx.WorkerActive.load(), 0);
  EXPECT_EQ(iap.Count("Erase"), 1);

  // Without this the second run would call the handler again. The change is made only after the
  // first worker has cleared its flag.
  ui.onEvent = nullptr;
  // The first thread has finished but has not been joined. Assigning over a joinable std::thread
  // terminates the program, so a restart has to deal with the old thread first.
  EXPECT_EQ(OnStart(ctx), 1);
  // Joining ensures that the second run is over before its calls are counted and before the locals
  // go out of scope.
  ctx.workerThread.join();
  EXPECT_EQ(iap.Count("Erase"), 2);
}

// A window operation that throws must not escape the worker's thread.
TEST_F(WorkerTest, ThrowingWindowStillClearsTheFlags) {
  Publish(0, kTargetDongleBit);
  // The first Progress event comes from inside the target sequence, so the exception strikes while
  // the upgrade is under way and has to unwind through both the sequence and the worker.
  ui.onEvent = [](const UiEvent& e) {
    if (e.kind == UiEvent::Kind::Progress) throw std::runtime_error("window gone");
  };
  // The exception becomes an ordinary failure result. Leaving a std::thread function, it would
  // terminate the program.
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ctx.WorkerActive.load(), 0);
  EXPECT_EQ(ctx.UpgradeBusy.load(), 0);
}

TEST(ProgressTickTest, MapsTheCounterToTheBar) {
  // Small counters are shown one higher, so 0 gives 1 and the bar is never empty; 9 and 10 both
  // show 10. From 10 to 100 the value passes unchanged, larger ones are held at 100, and -1 also
  // shows a full bar.
  const std::pair<int, int> cases[] = {{0, 1},   {9, 10},    {10, 10},   {55, 55},
                                       {99, 99}, {100, 100}, {150, 100}, {-1, 100}};
  for (const auto& [counter, shown] : cases)
    EXPECT_EQ(ProgressTickValue(counter), shown) << counter;
}

}  // namespace
}  // namespace kez::test
