#include "dialog_core.h"

#include <utility>

#include "notice_name.h"
#include "package_loader.h"
#include "progress.h"
#include "upgrade_worker.h"

namespace kez {

MessageBoxRule MessageBoxRuleFor(const UiMessage& message) {
  MessageBoxRule rule;
  rule.ownedByDialog = message.ownedByDialog;
  rule.buttonLanguage = message.englishButtons ? kLangEnglishUs : 0;
  return rule;
}

const char* OkButtonText(const MessageBoxRule& rule, bool chineseSystem) {
  const bool chinese =
      rule.buttonLanguage == 0 ? chineseSystem : IsChinesePrcLangId(rule.buttonLanguage);
  return InLanguage(kOkButton, chinese);
}

StartButtonLook StartLook(int upBitmap, bool enabled) {
  return StartButtonLook{upBitmap, kStartPressedBitmap, enabled};
}

StartButtonLook PresenceLook(bool present) {
  return present ? StartLook(kStartReadyBitmap, true) : StartLook(kStartBlockedBitmap, false);
}

std::optional<StartButtonLook> NoticeDecision(const iap::DeviceNotice& notice, bool workerActive,
                                              const PackageSettings& settings) {
  // During a run the worker owns the button; it checks again at its end.
  if (workerActive) return std::nullopt;
  const auto ids = ParseNoticeName(notice.name);
  if (!ids || !IsPackageDevice(*ids, settings)) return std::nullopt;
  // No search is made: an arrival enables, a removal disables, whatever the
  // other identifier pair is doing.
  return PresenceLook(notice.kind == iap::DeviceNotice::Kind::Arrival);
}

ProgressCommand ProgressCommandFor(ProgressMode mode, int position) {
  ProgressCommand c;
  c.setPosition = true;
  c.position = position;
  if (mode == ProgressMode::Restart) {
    c.dropSunkenEdge = true;
    c.startTimer = true;
  }
  return c;
}

ProgressCommand StopCommand() { return ProgressCommand{}; }

UiMessage EngineBox(const UserMessage& message) {
  return UiMessage{message.text, message.caption, true, !message.chinese};
}

UiMessage RefusalBox(const PackageLoad& load) {
  const UserMessage& m = load.message;
  if (load.refusal == LoadRefusal::OutOfMemory || m.chinese) {
    return UiMessage{m.text, m.caption, true, false};
  }
  return UiMessage{m.text, m.caption, false, true};
}

// ---- RunPresenter -----------------------------------------------------------

void RunPresenter::ShowLoad(const PackageLoad& load) {
  if (!load.Ok()) {
    window_.ShowMessage(RefusalBox(load));
  } else if (load.packageRead) {
    window_.SetStatusText(InLanguage(msg::kReadyStatus, load.chinese));
  }
}

void RunPresenter::RunBegins() { window_.SetStartButton(kStartBlockedBitmap, false); }

void RunPresenter::TargetTells(TargetType, UpgradeStep step, const UserMessage& message) {
  window_.ShowMessage(EngineBox(message));
  // From the erase to the verification the bar stops where the device did;
  // a failed end leaves it running, the counter already stands where End
  // left it.
  if (step == UpgradeStep::Erasing || step == UpgradeStep::Writing ||
      step == UpgradeStep::Verifying) {
    window_.StopProgressTimer();
  }
}

void RunPresenter::DownloadBegins(TargetType, int runPercent) {
  window_.SetProgress(ProgressMode::Restart, runPercent);
}

void RunPresenter::DownloadEnds(TargetType) {
  // With keyboard targets the next target restarts the bar; the timer runs on.
  const bool keyboardTargets =
      state_.KeyboardAEnabled.load() != 0 || state_.KeyboardBEnabled.load() != 0;
  if (!keyboardTargets) window_.SetProgress(ProgressMode::Finish, 100);
}

void RunPresenter::RunReported(const RunReport& report) {
  window_.SetStatusText(report.status);
  window_.ShowMessage(EngineBox(report.message));
}

void RunPresenter::RunEnds(bool devicePresent) {
  window_.SetStartButton(devicePresent ? kStartReadyBitmap : kStartBlockedBitmap, devicePresent);
}

KeyAction KeyActionFor(DialogKey key, bool keyDown, bool startEnabled) {
  switch (key) {
    case DialogKey::Space: return keyDown && startEnabled ? KeyAction::Start : KeyAction::Swallow;
    case DialogKey::Escape: return keyDown ? KeyAction::Close : KeyAction::PassOn;
    case DialogKey::Other: break;
  }
  return KeyAction::PassOn;
}

// ---- DialogCore -------------------------------------------------------------

DialogCore::DialogCore(DialogFrontEnd& frontEnd, PackageState& state, IapApi& iap,
                       const ResourceProvider& resources, Options options)
    : ui_(frontEnd),
      state_(state),
      iap_(iap),
      resources_(resources),
      options_(std::move(options)),
      presenter_(*this, state),
      upgrade_(state, iap, resources, options_.sleep ? options_.sleep : RealSleeper()) {
  upgrade_.observer = &presenter_;
}

bool DialogCore::OnInitDialog() {
  // 1. Binding the label runs its own set-up.
  ui_.Label().PreSubclassWindow();
  // 2. Icon.
  ui_.ApplyIcon();
  // 3. Outline, from the client rectangle (the window has no frame).
  const ClientSize client = ui_.GetClientSize();
  ui_.ApplyOutline(WindowOutline(PixelRect{0, 0, client.width, client.height}));
  // 4. Layout: the client size now, and the Start button pinned in place.
  initialClientSize_ = client;
  AnchorControl(kIdStart, 0, 0, 0, 0);
  // 5. Message language from the system's default language.
  state_.UiLanguage.store(options_.chineseSystem ? 1 : 0);
  // 6. Close button pictures.
  ui_.SetButtonPictures(kIdClose, kCloseUpBitmap, kClosePressedBitmap);
  // 7. Progress bar: 0..100, white background, green smooth bar.
  ui_.SetupProgressBar(ProgressBarLook{});
  // 8. Status label: white on near-black, centred, at the top.
  StatusLabelView& label = ui_.Label();
  label.SetForeColor(kLabelTextColor);
  label.SetBackColor(kLabelBackColor);
  label.SetAlignment(1, 0);
  SetStatusText(InLanguage(msg::kReadyStatus, Chinese()));
  // 9. The package; a refusal is told and the window still opens.
  presenter_.ShowLoad(LoadPackage(state_, resources_));
  // 10. Is the device already plugged in?
  InitialDeviceCheck();
  // 11. Hot-plug notices.
  RegisterDeviceNotices();
  // 12. Focus on Start.
  ui_.FocusControl(kIdStart);
  return true;
}

void DialogCore::InitialDeviceCheck() {
  const PackageSettings& s = state_.Settings;
  const bool present = iap_.SearchDevEx(s.PrimaryVid, s.PrimaryPid) != 0 ||
                       iap_.SearchDevEx(s.SecondaryVid, s.SecondaryPid) != 0;
  // The window is not shown yet: no repaint.
  ApplyStartButton(PresenceLook(present), false);
}

void DialogCore::RegisterDeviceNotices() {
  noticesRegistered_ = ui_.RegisterDeviceNotices();
  if (noticesRegistered_) return;
  // The window works on without notices: Start keeps the state of the
  // start-up check until an upgrade ends.
  ShowMessage(UiMessage{InLanguage(kNoticesFailed, Chinese()), msg::kCaptionError, true, false});
}

void DialogCore::OnDeviceNotice(const iap::DeviceNotice& notice) {
  const auto look = NoticeDecision(notice, upgrade_.WorkerActive.load() != 0, state_.Settings);
  if (look) SetStartButton(look->upBitmap, look->enabled);
}

// ---- Window operations ------------------------------------------------------

void DialogCore::ShowMessage(const UiMessage& message) {
  ui_.RunOnWindowThread([this, &message] {
    // Once the program is ending no box may hold it up.
    if (quitting_) return;
    ui_.PresentMessage(MessageBoxRuleFor(message), message);
  });
}

void DialogCore::SetStatusText(const std::string& text) {
  ui_.RunOnWindowThread([this, &text] { ui_.Label().SetTextUtf8(text); });
}

void DialogCore::SetStartButton(int bitmap, bool enabled) {
  // The pictures change on the window's thread only, so never while the
  // button is being drawn.
  ui_.RunOnWindowThread(
      [this, bitmap, enabled] { ApplyStartButton(StartLook(bitmap, enabled), true); });
}

void DialogCore::ApplyStartButton(const StartButtonLook& look, bool repaint) {
  ui_.SetButtonPictures(kIdStart, look.upBitmap, look.pressedBitmap);
  ui_.EnableControl(kIdStart, look.enabled);
  if (repaint) ui_.RepaintControl(kIdStart);
}

void DialogCore::SetProgress(ProgressMode mode, int position) {
  ui_.RunOnWindowThread([this, mode, position] { Apply(ProgressCommandFor(mode, position)); });
}

void DialogCore::StopProgressTimer() {
  ui_.RunOnWindowThread([this] { Apply(StopCommand()); });
}

void DialogCore::Apply(const ProgressCommand& c) {
  if (c.stopTimer) ui_.KillProgressTimer();
  if (c.dropSunkenEdge) ui_.DropProgressSunkenEdge();
  if (c.setPosition) ui_.SetProgressPosition(c.position);
  if (c.startTimer) ui_.StartProgressTimer();
}

void DialogCore::OnProgressTick() {
  progressValue_ = static_cast<std::uint32_t>(ProgressTickValue(iap_.GetProgress()));
  ui_.SetProgressPosition(static_cast<int>(progressValue_));
}

// ---- Commands, keys, focus --------------------------------------------------

void DialogCore::OnStart() {
  // The engine refuses while a worker runs and reloads the package first.
  kez::OnStart(upgrade_);
}

void DialogCore::OnClose() {
  if (quitting_) return;
  quitting_ = true;
  ui_.EndProgram();
}

bool DialogCore::OnKey(DialogKey key, bool keyDown) {
  switch (KeyActionFor(key, keyDown, ui_.ControlEnabled(kIdStart))) {
    case KeyAction::PassOn: return false;
    case KeyAction::Swallow: return true;
    case KeyAction::Start: OnStart(); return true;
    case KeyAction::Close: OnClose(); return true;
  }
  return false;
}

void DialogCore::OnDialogFocus() { ui_.FocusControl(kIdStart); }

// ---- Layout -----------------------------------------------------------------

void DialogCore::AnchorControl(int id, int moveX, int moveY, int growX, int growY) {
  anchorList_.push_back(
      AnchorEntry{id, ui_.ControlRect(id), AnchorPercents{moveX, moveY, growX, growY}});
}

void DialogCore::RebaseLayout() {
  initialClientSize_ = ui_.GetClientSize();
  for (AnchorEntry& entry : anchorList_) entry.rect = ui_.ControlRect(entry.control);
}

void DialogCore::OnSize(std::int32_t cx, std::int32_t cy) {
  // Always from the registered rectangles, so repeated changes never add up.
  const std::int32_t dx = cx - initialClientSize_.width;
  const std::int32_t dy = cy - initialClientSize_.height;
  for (const AnchorEntry& entry : anchorList_) {
    ui_.MoveControl(entry.control, AnchoredPlacement(entry.rect, entry.percents, dx, dy));
  }
  ui_.InvalidateWindow();
}

}  // namespace kez
