// The main window's decisions, free of any toolkit. The Qt window (app/qt/)
// and the native Win32 window (app/win32/) are front ends over this core:
// they draw, hold the controls, the timer and the notice registration, and
// hand every event here; what happens and in which order is decided here
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchor_layout.h"
#include "label_model.h"
#include "window_geometry.h"
#include "notice_source.h"
#include "package_state.h"
#include "package_loader.h"
#include "resources.h"
#include "user_texts.h"
#include "iap_api.h"
#include "progress.h"
#include "upgrade_context.h"
#include "upgrade_observer.h"

namespace kez {

// The template's control numbers (kIdStart ...) are in window_geometry.h.

// Resource numbers of the artwork.
inline constexpr int kBackgroundBitmap = 133;
inline constexpr int kAppIconId = 136;
inline constexpr int kStartPressedBitmap = 142;
inline constexpr int kClosePressedBitmap = 145;
inline constexpr int kCloseUpBitmap = 146;
// The Start button's up picture: ready (enabled) and blocked (disabled).
inline constexpr int kStartReadyBitmap = 156;
inline constexpr int kStartBlockedBitmap = 144;

// The progress timer (every kProgressTickPeriod) has this identifier on
// platforms whose timers are numbered.
inline constexpr unsigned kProgressTimerId = 1;

// The label's template text, replaced before the window is first shown.
inline constexpr const char* kStatusTemplateText = "就绪...";
// The window's own text; the ready text and the engine's are in
// package/user_texts.h.
inline constexpr Words kNoticesFailed{"Detecting device insertion and removal failed!",
                                      "检测设备插拔失败!"};
// What the system's own box calls its OK button, where the front end draws it.
inline constexpr Words kOkButton{"OK", "确定"};

// ---- Language ---------------------------------------------------------------

inline constexpr std::uint16_t kLangChinesePrc = 0x0804;
inline constexpr std::uint16_t kLangEnglishUs = 0x0409;

// Chinese (PRC) is the one system language that picks the Chinese texts;
// Taiwan, Hong Kong and the rest count as not Chinese.
inline constexpr bool IsChinesePrcLangId(std::uint16_t langId) { return langId == kLangChinesePrc; }

// ---- Colours ----------------------------------------------------------------

inline constexpr Rgb kProgressBarColor{26, 169, 0};
inline constexpr Rgb kProgressBackColor{255, 255, 255};
inline constexpr Rgb kLabelTextColor{255, 255, 255};
inline constexpr Rgb kLabelBackColor{24, 24, 24};

struct ProgressBarLook {
  int low = 0;
  int high = 100;
  Rgb background = kProgressBackColor;
  Rgb bar = kProgressBarColor;
};

// ---- Message boxes ----------------------------------------------------------

// Every box is top-most, has only an OK button and no icon; what varies is
// carried here.
struct UiMessage {
  std::string text;             // UTF-8
  std::string caption;          // "Error", "Info" or "KEZ_IAPTOOL"
  bool ownedByDialog = true;    // false: the box has no owner
  bool englishButtons = false;  // shown with language 1033 for the system's button texts
};

// How one box of the window is shown. Every box blocks its caller until it
// is dismissed, is top-most, has an OK button only and no icon.
struct MessageBoxRule {
  bool ownedByDialog = true;  // false: no owner at all
  bool topMost = true;
  bool okOnly = true;
  bool icon = false;
  // The language of the system's own button texts: 0 for the system's
  // default, 0x0409 for English (United States).
  std::uint16_t buttonLanguage = 0;
  bool operator==(const MessageBoxRule&) const = default;
};

MessageBoxRule MessageBoxRuleFor(const UiMessage& message);

// The OK button's text where the front end writes it itself: what the
// system's own box would show in that language.
const char* OkButtonText(const MessageBoxRule& rule, bool chineseSystem);

// ---- Start button -----------------------------------------------------------

struct StartButtonLook {
  int upBitmap = kStartBlockedBitmap;
  int pressedBitmap = kStartPressedBitmap;
  bool enabled = false;
  bool operator==(const StartButtonLook&) const = default;
};

// The look for an up picture of the seam: 156 goes with enabled, 144 with
// disabled; the pressed picture is 142 in both.
StartButtonLook StartLook(int upBitmap, bool enabled);
StartButtonLook PresenceLook(bool present);

// ---- Presence from notices --------------------------------------------------

// The Start button's new look for one arrival or removal notice, or nothing
// when the notice leaves the button alone (an upgrade runs, the name lacks a
// marker, or it speaks of another device or interface).
std::optional<StartButtonLook> NoticeDecision(const iap::DeviceNotice& notice, bool workerActive,
                                              const PackageSettings& settings);

// ---- Progress ---------------------------------------------------------------

enum class ProgressMode { Restart, Finish };

// What SetProgress and the plain stop do to the bar and its timer, in order:
// stop, drop the sunken edge, set the position, start.
struct ProgressCommand {
  bool stopTimer = true;
  bool dropSunkenEdge = false;
  bool setPosition = false;
  int position = 0;
  bool startTimer = false;
  bool operator==(const ProgressCommand&) const = default;
};

ProgressCommand ProgressCommandFor(ProgressMode mode, int position);
ProgressCommand StopCommand();

// ---- Keys -------------------------------------------------------------------

enum class DialogKey { Space, Escape, Other };
enum class KeyAction { PassOn, Swallow, Start, Close };

// What a key event seen before any control of the window does. Space never
// reaches a control: on key-down with Start enabled it starts, otherwise it
// is swallowed. Escape's key-down ends the program.
KeyAction KeyActionFor(DialogKey key, bool keyDown, bool startEnabled);

// ---- A run in the window -----------------------------------------------------

// What the window does while the engine runs. DialogCore carries every call
// out on the window's thread (a message box blocks the caller until it is
// dismissed); tests record them.
class WindowOperations {
 public:
  virtual ~WindowOperations() = default;
  virtual void ShowMessage(const UiMessage& message) = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetStartButton(int bitmap, bool enabled) = 0;
  // Both modes stop the progress timer first; Restart sets the position and
  // starts the timer again, Finish sets the position and leaves it stopped.
  virtual void SetProgress(ProgressMode mode, int position) = 0;
  virtual void StopProgressTimer() = 0;
};

// The box the window shows for a text of the engine: owned by the dialog,
// with English button texts for an English text.
UiMessage EngineBox(const UserMessage& message);

// The box for a refused load: a Chinese text, or one for want of memory, is
// owned by the dialog; any other English one has no owner and English
// button texts.
UiMessage RefusalBox(const PackageLoad& load);

// The engine's events as the window's operations, in the engine's order.
class RunPresenter final : public UpgradeObserver {
 public:
  RunPresenter(WindowOperations& window, const PackageState& state)
      : window_(window), state_(state) {}

  // A refused load shows its box; a loaded package puts its ready text on
  // the status line; anything else changes nothing.
  void ShowLoad(const PackageLoad& load);

  void RunBegins() override;
  void ImageLoaded(const PackageLoad& load) override { ShowLoad(load); }
  void TargetTells(TargetType target, UpgradeStep step, const UserMessage& message) override;
  void DownloadBegins(TargetType target, int runPercent) override;
  void DownloadEnds(TargetType target) override;
  void RunReported(const RunReport& report) override;
  void RunEnds(bool devicePresent) override;

 private:
  WindowOperations& window_;
  const PackageState& state_;
};

// ---- The front end ----------------------------------------------------------

// What a front end carries out for the core, on the window's thread unless
// said otherwise.
class StatusLabelView {
 public:
  virtual ~StatusLabelView() = default;
  virtual void PreSubclassWindow() = 0;
  virtual void SetForeColor(Rgb color) = 0;
  virtual void SetBackColor(Rgb color) = 0;
  virtual void SetAlignment(int horizontal, int verticalCentre) = 0;
  virtual void SetTextUtf8(const std::string& text) = 0;
};

struct ClientSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ClientSize&) const = default;
};

class DialogFrontEnd {
 public:
  virtual ~DialogFrontEnd() = default;
  // Any thread: runs `work` on the window's thread and returns when it is
  // done (at once when called there). The worker waits here; nothing on the
  // window's thread ever waits for the worker.
  virtual void RunOnWindowThread(const std::function<void()>& work) = 0;

  virtual StatusLabelView& Label() = 0;
  virtual void ApplyIcon() = 0;
  virtual void ApplyOutline(const RoundRectOutline& outline) = 0;
  virtual ClientSize GetClientSize() const = 0;
  // A control's rectangle in client coordinates.
  virtual AnchorRect ControlRect(int id) const = 0;
  // False for a control that is gone.
  virtual bool MoveControl(int id, const AnchorPlacement& placement) = 0;
  virtual void InvalidateWindow() = 0;
  // Loads the two pictures and sizes the button to the up picture.
  virtual void SetButtonPictures(int id, int upBitmap, int pressedBitmap) = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual bool ControlEnabled(int id) const = 0;
  virtual void RepaintControl(int id) = 0;
  virtual void FocusControl(int id) = 0;
  virtual void SetupProgressBar(const ProgressBarLook& look) = 0;
  virtual void DropProgressSunkenEdge() = 0;
  virtual void SetProgressPosition(int position) = 0;
  virtual void StartProgressTimer() = 0;
  virtual void KillProgressTimer() = 0;
  // Registers for arrival and removal notices of HID interfaces; false when
  // the system refuses.
  virtual bool RegisterDeviceNotices() = 0;
  // Shows the box and returns when it is dismissed.
  virtual void PresentMessage(const MessageBoxRule& rule, const UiMessage& message) = 0;
  // Ends the program now; nothing waits for a running worker.
  virtual void EndProgram() = 0;
};

// One anchored control: its rectangle when registered and its shares.
struct AnchorEntry {
  int control = 0;
  AnchorRect rect;
  AnchorPercents percents;
};

class DialogCore final : public WindowOperations {
 public:
  struct Options {
    bool chineseSystem = false;  // the system's default language is Chinese (PRC)
    Sleeper sleep;               // the engine's wait; null: real sleeping
  };

  DialogCore(DialogFrontEnd& frontEnd, PackageState& state, IapApi& iap,
             const ResourceProvider& resources, Options options);
  DialogCore(const DialogCore&) = delete;
  DialogCore& operator=(const DialogCore&) = delete;

  // Sets the window up in its fixed order (label, icon, outline, layout,
  // language, close button, bar, label look and text, package, device check,
  // notices, focus). Runs before the window is shown, so any message box of
  // the package load comes first.
  bool OnInitDialog();

  // Every call is carried out on the window's thread; a call from the worker
  // waits until it has been (a message box until it is dismissed).
  void ShowMessage(const UiMessage& message) override;
  void SetStatusText(const std::string& text) override;
  void SetStartButton(int bitmap, bool enabled) override;
  void SetProgress(ProgressMode mode, int position) override;
  void StopProgressTimer() override;

  // Handlers, on the window's thread.
  void OnStart();
  void OnClose();
  void OnProgressTick();
  void OnDeviceNotice(const iap::DeviceNotice& notice);
  // True when the key is the window's and must not reach a control.
  bool OnKey(DialogKey key, bool keyDown);
  // The dialog window itself got the focus: hand it on to Start.
  void OnDialogFocus();
  void OnSize(std::int32_t cx, std::int32_t cy);
  void AnchorControl(int id, int moveX, int moveY, int growX, int growY);
  // The front end laid the window out anew at another scale (a monitor of
  // another DPI): the anchors' rectangles and the initial client size are
  // read again from the window as it now stands, so that a later size change
  // moves the controls from there and not back to the old scale.
  void RebaseLayout();

  UpgradeContext& Upgrade() { return upgrade_; }
  bool Chinese() const { return state_.UiLanguage.load() != 0; }
  bool ChineseSystem() const { return options_.chineseSystem; }
  bool NoticesRegistered() const { return noticesRegistered_; }
  bool Quitting() const { return quitting_; }
  std::uint32_t ProgressValue() const { return progressValue_; }
  ClientSize InitialClientSize() const { return initialClientSize_; }
  const std::vector<AnchorEntry>& AnchorList() const { return anchorList_; }

 private:
  void ApplyStartButton(const StartButtonLook& look, bool repaint);
  void Apply(const ProgressCommand& command);
  void InitialDeviceCheck();
  void RegisterDeviceNotices();

  DialogFrontEnd& ui_;
  PackageState& state_;
  IapApi& iap_;
  const ResourceProvider& resources_;
  Options options_;

  std::vector<AnchorEntry> anchorList_;
  ClientSize initialClientSize_;
  std::uint32_t progressValue_ = 0;
  bool noticesRegistered_ = false;
  bool quitting_ = false;
  RunPresenter presenter_;

  // Last: the worker may use everything above until the context is gone.
  UpgradeContext upgrade_;
};

}  // namespace kez
