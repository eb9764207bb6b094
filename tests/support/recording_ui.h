// RecordingUi: the window's operations (kez::WindowOperations) for tests.
// Every call becomes a UiEvent, kept in call order; compare them whole with
// the factory functions:
//
//   kez::test::RecordingUi ui;
//   kez::test::LoadPackage(state, ui, resources);
//   EXPECT_EQ(ui.Events(), (std::vector<kez::test::UiEvent>{
//       kez::test::UiEvent::Message("Resource decompression failed!", "Error",
//                                   /*ownedByDialog=*/false, /*englishButtons=*/true)}));
//
// The engine and the loaders tell the user nothing themselves: RecordedRun
// and the loader functions below turn what they report into the window's
// operations exactly as the window does (kez::RunPresenter), so a test sees
// the very boxes, texts, pictures and bar commands the user would.
//
// Safe to call from a worker thread while the test thread reads Events().
// onEvent, when set, runs on the calling thread after each call is recorded
// (for instance to unplug a simulated device when a message box appears).
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "dialog_core.h"
#include "package_loader.h"
#include "upgrade_observer.h"

namespace kez::test {

struct UiEvent {
  enum class Kind { Message, Status, StartButton, Progress, StopProgressTimer };

  Kind kind = Kind::Message;
  UiMessage message;   // Message
  std::string status;  // Status
  int bitmap = 0;      // StartButton
  bool enabled = false;
  ProgressMode mode = ProgressMode::Restart;  // Progress
  int position = 0;

  static UiEvent Message(std::string text, std::string caption, bool ownedByDialog,
                         bool englishButtons) {
    UiEvent e;
    e.kind = Kind::Message;
    e.message = UiMessage{std::move(text), std::move(caption), ownedByDialog, englishButtons};
    return e;
  }
  static UiEvent Status(std::string text) {
    UiEvent e;
    e.kind = Kind::Status;
    e.status = std::move(text);
    return e;
  }
  static UiEvent StartButton(int bitmap, bool enabled) {
    UiEvent e;
    e.kind = Kind::StartButton;
    e.bitmap = bitmap;
    e.enabled = enabled;
    return e;
  }
  static UiEvent Progress(ProgressMode mode, int position) {
    UiEvent e;
    e.kind = Kind::Progress;
    e.mode = mode;
    e.position = position;
    return e;
  }
  static UiEvent StopTimer() {
    UiEvent e;
    e.kind = Kind::StopProgressTimer;
    return e;
  }

  // Only the fields of the event's kind take part.
  friend bool operator==(const UiEvent& a, const UiEvent& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::Message:
        return a.message.text == b.message.text && a.message.caption == b.message.caption &&
               a.message.ownedByDialog == b.message.ownedByDialog &&
               a.message.englishButtons == b.message.englishButtons;
      case Kind::Status: return a.status == b.status;
      case Kind::StartButton: return a.bitmap == b.bitmap && a.enabled == b.enabled;
      case Kind::Progress: return a.mode == b.mode && a.position == b.position;
      case Kind::StopProgressTimer: return true;
    }
    return false;
  }

  friend std::ostream& operator<<(std::ostream& out, const UiEvent& e) {
    switch (e.kind) {
      case Kind::Message:
        return out << "Message{\"" << e.message.text << "\", \"" << e.message.caption
                   << "\", owned=" << e.message.ownedByDialog
                   << ", englishButtons=" << e.message.englishButtons << "}";
      case Kind::Status: return out << "Status{\"" << e.status << "\"}";
      case Kind::StartButton:
        return out << "StartButton{" << e.bitmap << ", enabled=" << e.enabled << "}";
      case Kind::Progress:
        return out << "Progress{" << (e.mode == ProgressMode::Restart ? "Restart" : "Finish")
                   << ", " << e.position << "}";
      case Kind::StopProgressTimer: return out << "StopProgressTimer{}";
    }
    return out;
  }
};

class RecordingUi : public WindowOperations {
 public:
  void ShowMessage(const UiMessage& message) override {
    Record(UiEvent::Message(message.text, message.caption, message.ownedByDialog,
                            message.englishButtons));
  }
  void SetStatusText(const std::string& text) override { Record(UiEvent::Status(text)); }
  void SetStartButton(int bitmap, bool enabled) override {
    Record(UiEvent::StartButton(bitmap, enabled));
  }
  void SetProgress(ProgressMode mode, int position) override {
    Record(UiEvent::Progress(mode, position));
  }
  void StopProgressTimer() override { Record(UiEvent::StopTimer()); }

  // A copy of everything recorded so far, in call order.
  std::vector<UiEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Only the message boxes, in order.
  std::vector<UiMessage> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UiMessage> messages;
    for (const UiEvent& e : events_)
      if (e.kind == UiEvent::Kind::Message) messages.push_back(e.message);
    return messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

  std::function<void(const UiEvent&)> onEvent;

 private:
  void Record(const UiEvent& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    if (onEvent) onEvent(event);
  }

  mutable std::mutex mutex_;
  std::vector<UiEvent> events_;
};

// The engine's events as the window shows them, recorded in `ui`. `also`,
// when set, hears every event too (a test's own observer); either may stop
// the run before a target.
class RecordedRun final : public UpgradeObserver {
 public:
  RecordedRun(RecordingUi& ui, const PackageState& state) : window_(ui, state) {}

  UpgradeObserver* also = nullptr;

  void RunBegins() override {
    window_.RunBegins();
    if (also) also->RunBegins();
  }
  bool StopBeforeTarget(TargetType target) override {
    const bool stop = window_.StopBeforeTarget(target);
    return (also != nullptr && also->StopBeforeTarget(target)) || stop;
  }
  void TargetBegins(TargetType target) override {
    window_.TargetBegins(target);
    if (also) also->TargetBegins(target);
  }
  void StepBegins(TargetType target, UpgradeStep step) override {
    window_.StepBegins(target, step);
    if (also) also->StepBegins(target, step);
  }
  void TargetEnds(const TargetOutcome& outcome) override {
    window_.TargetEnds(outcome);
    if (also) also->TargetEnds(outcome);
  }
  void ImageLoaded(const PackageLoad& load) override {
    window_.ImageLoaded(load);
    if (also) also->ImageLoaded(load);
  }
  void TargetTells(TargetType target, UpgradeStep step, const UserMessage& message) override {
    window_.TargetTells(target, step, message);
    if (also) also->TargetTells(target, step, message);
  }
  void DownloadBegins(TargetType target, int runPercent) override {
    window_.DownloadBegins(target, runPercent);
    if (also) also->DownloadBegins(target, runPercent);
  }
  void DownloadEnds(TargetType target) override {
    window_.DownloadEnds(target);
    if (also) also->DownloadEnds(target);
  }
  void RunReported(const RunReport& report) override {
    window_.RunReported(report);
    if (also) also->RunReported(report);
  }
  void RunEnds(bool devicePresent) override {
    window_.RunEnds(devicePresent);
    if (also) also->RunEnds(devicePresent);
  }

 private:
  RunPresenter window_;
};

// The loaders as the window shows them: 1 when the load succeeded, 0 after
// the refusal's box was recorded.
inline int Shown(const PackageLoad& load, const PackageState& state, RecordingUi& ui) {
  RunPresenter(ui, state).ShowLoad(load);
  return load.Ok() ? 1 : 0;
}
inline int LoadPackage(PackageState& state, RecordingUi& ui, const ResourceProvider& resources) {
  return Shown(kez::LoadPackage(state, resources), state, ui);
}
inline int LoadKeyboardImage(PackageState& state, RecordingUi& ui,
                             const ResourceProvider& resources, int slot) {
  return Shown(kez::LoadKeyboardImage(state, resources, slot), state, ui);
}
inline int CheckResourceHoldsImage(const PackageState& state, RecordingUi& ui,
                                   const ResourceProvider& resources, int id) {
  return Shown(kez::CheckResourceHoldsImage(state, resources, id), state, ui);
}

}  // namespace kez::test
