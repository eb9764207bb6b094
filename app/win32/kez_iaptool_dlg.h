// CKEZ_IAPToolDlg on Windows: the native dialog from template 102, a front
// end over the dialog core (app/dialog_core.h) like the Qt window. It holds
// the controls, the timer and the notice registration, draws the skin and
// the owner-drawn controls, and hands every message's meaning to the core.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dialog_core.h"
#include "package_state.h"
#include "resources.h"
#include "iap_api.h"

namespace kez::win32 {

// UTF-8 to the desktop's wide characters.
std::wstring Widen(const std::string& utf8);

// The window's DPI: its monitor's for a per-monitor aware process, else the
// system's.
UINT WindowDpi(HWND window);

// Bitmap `id` of the program's resources, resampled from its 96-DPI artwork
// to `dpi` (a DIB section; null when it cannot be loaded).
HBITMAP LoadBitmapForDpi(HINSTANCE instance, int id, UINT dpi);

// The status label: control 1003 turned owner-drawn; what it draws and when
// is the label model's.
class CECStatic final : public StatusLabelView {
 public:
  CECStatic() = default;
  ~CECStatic() override;
  CECStatic(const CECStatic&) = delete;
  CECStatic& operator=(const CECStatic&) = delete;

  // Takes the dialog's control over (the binding of the template's control).
  void Attach(HWND control);
  HWND Handle() const { return hwnd_; }

  void PreSubclassWindow() override;
  void SetForeColor(Rgb color) override;
  void SetBackColor(Rgb color) override;
  void SetAlignment(int horizontal, int verticalCentre) override;
  void SetTextUtf8(const std::string& text) override;
  // The font's pixel height follows the window's DPI (the model's height is
  // for 96 DPI).
  void SetDpi(UINT dpi);
  UINT Dpi() const { return dpi_; }

  // WM_DRAWITEM from the parent.
  void Draw(const DRAWITEMSTRUCT& item) const;
  const LabelModel& Model() const { return model_; }

 private:
  void Redraw(unsigned what);
  static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  HWND hwnd_ = nullptr;
  WNDPROC baseProc_ = nullptr;
  LabelModel model_;
  HBRUSH backBrush_ = nullptr;
  HFONT font_ = nullptr;
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
};

class CKEZ_IAPToolDlg final : private DialogFrontEnd {
 public:
  CKEZ_IAPToolDlg(HINSTANCE instance, PackageState& state, IapApi& iap,
                  const ResourceProvider& resources, LANGID systemLanguage);
  ~CKEZ_IAPToolDlg() override;
  CKEZ_IAPToolDlg(const CKEZ_IAPToolDlg&) = delete;
  CKEZ_IAPToolDlg& operator=(const CKEZ_IAPToolDlg&) = delete;

  // Creates the dialog from template 102 (its initialisation runs inside)
  // and returns its window, or null.
  HWND Create();
  // The message loop; returns when the dialog has ended. Space and Escape
  // are seen here before any control gets them.
  int Run();

  HWND Handle() const { return hwnd_; }
  DialogCore& Core() { return core_; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  INT_PTR OnMessage(UINT msg, WPARAM wp, LPARAM lp);
  bool PreTranslateMessage(const MSG& msg);
  void OnPaint();
  void DrawButton(const DRAWITEMSTRUCT& item) const;
  // The window and its controls at the template's pixels for 96 DPI
  // (window_geometry.h) scaled to the window's DPI; at `topLeft`, or where
  // the window is.
  void ApplyTemplateLayout(const POINT* topLeft);
  // A move to a monitor of another scale (WM_DPICHANGED): the window, every
  // control, the pictures, the label's font and the outline at `dpi`.
  // `suggested` is the system's new window rectangle, if it gave one.
  void OnDpiChanged(UINT dpi, const RECT* suggested);

  // DialogFrontEnd.
  void RunOnWindowThread(const std::function<void()>& work) override;
  StatusLabelView& Label() override { return label_; }
  void ApplyIcon() override;
  void ApplyOutline(const RoundRectOutline& outline) override;
  ClientSize GetClientSize() const override;
  AnchorRect ControlRect(int id) const override;
  bool MoveControl(int id, const AnchorPlacement& placement) override;
  void InvalidateWindow() override;
  void SetButtonPictures(int id, int upBitmap, int pressedBitmap) override;
  void EnableControl(int id, bool enabled) override;
  bool ControlEnabled(int id) const override;
  void RepaintControl(int id) override;
  void FocusControl(int id) override;
  void SetupProgressBar(const ProgressBarLook& look) override;
  void DropProgressSunkenEdge() override;
  void SetProgressPosition(int position) override;
  void StartProgressTimer() override;
  void KillProgressTimer() override;
  bool RegisterDeviceNotices() override;
  void PresentMessage(const MessageBoxRule& rule, const UiMessage& message) override;
  void EndProgram() override;

  struct ButtonPictures {
    HBITMAP up = nullptr;
    HBITMAP pressed = nullptr;
    int upId = 0;  // the resources they were made from, to redo at another DPI
    int pressedId = 0;
  };
  ButtonPictures* Pictures(int id);
  const ButtonPictures* Pictures(int id) const;

  HINSTANCE instance_;
  HWND hwnd_ = nullptr;
  // The window as the worker's thread sees it: cleared when the program ends.
  std::atomic<HWND> seamWindow_{nullptr};
  DWORD windowThread_ = 0;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  CECStatic label_;
  ButtonPictures start_;
  ButtonPictures close_;
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
  bool rescaling_ = false;  // the size changes of a DPI change are not the anchors'
  // Arrivals and removals (iap::CreateDeviceNoticeSource), read on a timer.
  std::unique_ptr<iap::DeviceNoticeSource> notices_;
  bool ended_ = false;

  // Last: the worker may use everything above until the core is gone.
  DialogCore core_;
};

}  // namespace kez::win32
