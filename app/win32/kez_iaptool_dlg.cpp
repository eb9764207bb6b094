#include "kez_iaptool_dlg.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <vector>

#include "picture_scale.h"
#include "resource.h"
#include "window_geometry.h"

namespace kez::win32 {

namespace {

// Carries a piece of work from the worker to the window's thread.
constexpr UINT kRunOnWindowThread = WM_APP + 1;

// How often the device notices are read (the progress timer is 1). The
// dialog's message loop watches no sockets, so the source's queue is drained
// on a timer of the window's own; draining never blocks.
constexpr UINT_PTR kNoticeTimerId = 2;
constexpr UINT kNoticePeriodMs = 250;

COLORREF ToColorRef(Rgb c) { return RGB(c.r, c.g, c.b); }

// uxtheme is not a known DLL: linked at load time, a copy planted beside the
// program would be loaded in its place, so it comes from System32 alone.
// Without it the bar keeps its theme, which only changes its colours.
void UnthemeWindow(HWND window) {
  static const auto setWindowTheme = [] {
    const HMODULE uxtheme = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return uxtheme == nullptr ? nullptr
                              : reinterpret_cast<decltype(&SetWindowTheme)>(reinterpret_cast<void*>(
                                    GetProcAddress(uxtheme, "SetWindowTheme")));
  }();
  if (setWindowTheme != nullptr) setWindowTheme(window, L" ", L" ");
}

// user32's per-monitor functions, looked up by name: they exist from
// Windows 10 1607/1703 on, and the window still opens (at the system's DPI)
// where they do not.
template <typename Function>
Function User32Function(const char* name) {
  static const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 == nullptr
             ? nullptr
             : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

// The dialog manager's own rescaling on a DPI change would move and resize
// the controls a second time; the window does it all itself.
void TakeOverDpiChanges(HWND dialog) {
  using DialogBehavior =
      BOOL(WINAPI*)(HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS);
  using ControlBehavior =
      BOOL(WINAPI*)(HWND, DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS, DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS);
  static const auto dialogBehavior = User32Function<DialogBehavior>("SetDialogDpiChangeBehavior");
  static const auto controlBehavior =
      User32Function<ControlBehavior>("SetDialogControlDpiChangeBehavior");
  const auto all = static_cast<DIALOG_DPI_CHANGE_BEHAVIORS>(DDC_DISABLE_ALL | DDC_DISABLE_RESIZE |
                                                            DDC_DISABLE_CONTROL_RELAYOUT);
  if (dialogBehavior != nullptr) dialogBehavior(dialog, all, all);
  if (controlBehavior == nullptr) return;
  const auto mine = static_cast<DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS>(DCDC_DISABLE_FONT_UPDATE |
                                                                     DCDC_DISABLE_RELAYOUT);
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    controlBehavior(child, mine, mine);
  }
}

BITMAPINFO Dib24(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

std::size_t DibStride(int width) {
  return (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
}

}  // namespace

UINT WindowDpi(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = User32Function<GetDpi>("GetDpiForWindow");
  if (getDpiForWindow != nullptr && window != nullptr) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

HBITMAP LoadBitmapForDpi(HINSTANCE instance, int id, UINT dpi) {
  auto* source = static_cast<HBITMAP>(
      LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (source == nullptr || dpi == USER_DEFAULT_SCREEN_DPI) return source;
  BITMAP shape{};
  GetObjectW(source, sizeof shape, &shape);
  Picture3 picture{shape.bmWidth, shape.bmHeight, {}};
  const std::size_t stride = DibStride(picture.width);
  std::vector<std::uint8_t> rows(stride * static_cast<std::size_t>(picture.height));
  BITMAPINFO info = Dib24(picture.width, picture.height);
  HDC screen = GetDC(nullptr);
  const int got = GetDIBits(screen, source, 0, static_cast<UINT>(picture.height), rows.data(),
                            &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(source);
  if (got != picture.height) return nullptr;
  picture.bytes.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(&rows[stride * static_cast<std::size_t>(y)], picture.width * 3,
                &picture.bytes[static_cast<std::size_t>(y) * picture.width * 3]);
  }
  const Picture3 scaled = ScalePicture(picture, ScaleToDpi(picture.width, static_cast<int>(dpi)),
                                       ScaleToDpi(picture.height, static_cast<int>(dpi)));
  BITMAPINFO out = Dib24(scaled.width, scaled.height);
  void* bits = nullptr;
  HBITMAP result = CreateDIBSection(nullptr, &out, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (result == nullptr || bits == nullptr) return result;
  const std::size_t outStride = DibStride(scaled.width);
  for (int y = 0; y < scaled.height; ++y) {
    std::copy_n(&scaled.bytes[static_cast<std::size_t>(y) * scaled.width * 3], scaled.width * 3,
                static_cast<std::uint8_t*>(bits) + outStride * static_cast<std::size_t>(y));
  }
  GdiFlush();
  return result;
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  }
  return wide;
}

// ---- CECStatic --------------------------------------------------------------

CECStatic::~CECStatic() {
  if (font_ != nullptr) DeleteObject(font_);
  if (backBrush_ != nullptr) DeleteObject(backBrush_);
}

void CECStatic::Attach(HWND control) {
  hwnd_ = control;
  // Owner-drawn: the parent is asked to draw it (WM_DRAWITEM) and hands the
  // drawing back here.
  const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  SetWindowLongPtrW(hwnd_, GWL_STYLE, (style & ~static_cast<LONG_PTR>(SS_TYPEMASK)) | SS_OWNERDRAW);
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  baseProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CECStatic::SubclassProc)));
  backBrush_ = CreateSolidBrush(ToColorRef(model_.BackColor()));
}

LRESULT CALLBACK CECStatic::SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<CECStatic*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_ERASEBKGND) return 1;  // the drawing covers what it needs
  if (msg == WM_MOVE && self != nullptr) self->Redraw(LabelModel::Moved());
  return CallWindowProcW(self->baseProc_, hwnd, msg, wp, lp);
}

void CECStatic::Redraw(unsigned what) {
  if (hwnd_ == nullptr) return;
  if (what & kRecreateFont) {
    const LabelFontSpec& s = model_.FontSpec();
    const std::wstring face = Widen(s.faceName);
    // The model's heights are pixels at 96 DPI.
    HFONT font = CreateFontW(
        ScaleToDpi(s.height, static_cast<int>(dpi_)), ScaleToDpi(s.width, static_cast<int>(dpi_)),
        s.escapement, s.orientation, s.weight, s.italic, s.underline, s.strikeOut, s.charSet,
        s.outPrecision, s.clipPrecision, s.quality, s.pitchAndFamily, face.c_str());
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;
  }
  if (what & kRedrawUnderLabel) {
    if (HWND parent = GetParent(hwnd_)) {
      RECT r;
      GetWindowRect(hwnd_, &r);
      MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
      InvalidateRect(parent, &r, TRUE);
    }
  }
  if (what & kRedrawLabel) InvalidateRect(hwnd_, nullptr, TRUE);
}

void CECStatic::PreSubclassWindow() { Redraw(model_.PreSubclassWindow()); }

void CECStatic::SetDpi(UINT dpi) {
  if (dpi == dpi_) return;
  dpi_ = dpi;
  // Before the label's set-up there is no font yet to remake.
  if (font_ != nullptr) Redraw(kRecreateFont | kRedrawLabel);
}

void CECStatic::SetForeColor(Rgb color) { Redraw(model_.SetForeColor(color)); }

void CECStatic::SetBackColor(Rgb color) {
  const unsigned what = model_.SetBackColor(color);
  if (what != kRedrawNothing) {
    if (backBrush_ != nullptr) DeleteObject(backBrush_);
    backBrush_ = CreateSolidBrush(ToColorRef(model_.BackColor()));
  }
  Redraw(what);
}

void CECStatic::SetAlignment(int horizontal, int verticalCentre) {
  Redraw(model_.SetAlignment(horizontal, verticalCentre));
}

void CECStatic::SetTextUtf8(const std::string& text) {
  const unsigned what = model_.SetText(text);
  // The window text too, so that accessibility tools read the status.
  if (hwnd_ != nullptr) SetWindowTextW(hwnd_, Widen(text).c_str());
  Redraw(what);
}

void CECStatic::Draw(const DRAWITEMSTRUCT& item) const {
  HDC dc = item.hDC;
  RECT rc = item.rcItem;
  if (!model_.Transparent()) FillRect(dc, &rc, backBrush_);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ToColorRef(model_.ForeColor()));
  HGDIOBJ old = font_ != nullptr ? SelectObject(dc, font_) : nullptr;
  const TextPlacement p = model_.Placement();
  UINT flags = DT_NOPREFIX;
  flags |= p.horizontal == HAlign::Right    ? DT_RIGHT
           : p.horizontal == HAlign::Centre ? DT_CENTER
                                            : DT_LEFT;
  flags |= p.singleLineCentred ? (DT_SINGLELINE | DT_VCENTER) : (DT_TOP | DT_WORDBREAK);
  const std::wstring text = Widen(model_.Text());
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc, flags);
  if (old != nullptr) SelectObject(dc, old);
}

// ---- The dialog ---------------------------------------------------------------

CKEZ_IAPToolDlg::CKEZ_IAPToolDlg(HINSTANCE instance, PackageState& state, IapApi& iap,
                                 const ResourceProvider& resources, LANGID systemLanguage)
    : instance_(instance),
      core_(*this, state, iap, resources,
            DialogCore::Options{IsChinesePrcLangId(systemLanguage), Sleeper{}}) {
  icon_ =
      static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
}

CKEZ_IAPToolDlg::~CKEZ_IAPToolDlg() {
  if (hwnd_ != nullptr) KillTimer(hwnd_, kProgressTimerId);
  for (ButtonPictures* p : {&start_, &close_}) {
    if (p->up != nullptr) DeleteObject(p->up);
    if (p->pressed != nullptr) DeleteObject(p->pressed);
  }
  if (icon_ != nullptr) DestroyIcon(icon_);
  if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

HWND CKEZ_IAPToolDlg::Create() {
  windowThread_ = GetCurrentThreadId();
  return CreateDialogParamW(instance_, MAKEINTRESOURCEW(IDD_KEZ_IAPTOOL_DIALOG), nullptr,
                            &CKEZ_IAPToolDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

int CKEZ_IAPToolDlg::Run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (PreTranslateMessage(msg)) continue;
    if (hwnd_ != nullptr && IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

bool CKEZ_IAPToolDlg::PreTranslateMessage(const MSG& msg) {
  if (hwnd_ == nullptr || (msg.hwnd != hwnd_ && !IsChild(hwnd_, msg.hwnd))) return false;
  if (msg.message != WM_KEYDOWN && msg.message != WM_KEYUP) return false;
  const DialogKey key = msg.wParam == VK_SPACE    ? DialogKey::Space
                        : msg.wParam == VK_ESCAPE ? DialogKey::Escape
                                                  : DialogKey::Other;
  if (key == DialogKey::Other) return false;
  return core_.OnKey(key, msg.message == WM_KEYDOWN);
}

INT_PTR CALLBACK CKEZ_IAPToolDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CKEZ_IAPToolDlg*>(lp);
    SetWindowLongPtrW(hwnd, DWLP_USER, lp);
    self->hwnd_ = hwnd;
    self->seamWindow_.store(hwnd);
    // The template's controls, bound in the template's order: label first.
    self->label_.Attach(GetDlgItem(hwnd, IDC_STATUS));
    // The window's designed pixels (the template at 96 DPI) times its DPI:
    // the frame, the controls, the pictures and the label's font grow
    // alike, so every control keeps its share of the skin. The system's own
    // conversion follows the dialog font's metrics, which do not grow in
    // step with the DPI.
    TakeOverDpiChanges(hwnd);
    self->dpi_ = WindowDpi(hwnd);
    self->label_.SetDpi(self->dpi_);
    self->ApplyTemplateLayout(nullptr);
    self->core_.OnInitDialog();
    // The focus was put on Start: the dialog manager must not move it.
    return FALSE;
  }
  auto* self = reinterpret_cast<CKEZ_IAPToolDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (self == nullptr) return FALSE;
  return self->OnMessage(msg, wp, lp);
}

INT_PTR CKEZ_IAPToolDlg::OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: OnPaint(); return TRUE;
    case WM_ERASEBKGND:
      // The background picture covers the whole client area.
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_TIMER:
      if (wp == kNoticeTimerId) {
        if (notices_) {
          for (const iap::DeviceNotice& notice : notices_->ReadNotices()) {
            core_.OnDeviceNotice(notice);
          }
        }
        return TRUE;
      }
      core_.OnProgressTick();
      return TRUE;
    case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(icon_);
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDC_START:
          if (HIWORD(wp) == BN_CLICKED) core_.OnStart();
          return TRUE;
        case IDC_CLOSE:
          if (HIWORD(wp) == BN_CLICKED) core_.OnClose();
          return TRUE;
        case IDOK:
        case IDCANCEL:
          // The dialog's default commands end it, as the close button does.
          core_.OnClose();
          return TRUE;
        default: return FALSE;
      }
    case WM_CLOSE: core_.OnClose(); return TRUE;
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (item.CtlID == IDC_STATUS) {
        label_.Draw(item);
      } else {
        DrawButton(item);
      }
      return TRUE;
    }
    case WM_DEVICECHANGE:
      // The notices come from the notice source; a removal query is never
      // refused.
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case WM_SIZE:
      if (!rescaling_) core_.OnSize(LOWORD(lp), HIWORD(lp));
      return TRUE;
    case WM_DPICHANGED:
      // Windows hands the new rectangle in lParam; a sender that gives none
      // keeps the window's top-left corner.
      OnDpiChanged(LOWORD(wp), reinterpret_cast<const RECT*>(lp));
      return TRUE;
    case WM_SETFOCUS: core_.OnDialogFocus(); return TRUE;
    case kRunOnWindowThread: (*reinterpret_cast<const std::function<void()>*>(lp))(); return TRUE;
    default: return FALSE;
  }
}

void CKEZ_IAPToolDlg::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT client;
  GetClientRect(hwnd_, &client);
  if (IsIconic(hwnd_)) {
    SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cx = GetSystemMetrics(SM_CXICON);
    const int cy = GetSystemMetrics(SM_CYICON);
    DrawIcon(dc, (client.right - cx + 1) / 2, (client.bottom - cy + 1) / 2, icon_);
  } else if (HBITMAP background = LoadBitmapW(instance_, MAKEINTRESOURCEW(IDB_BACKGROUND))) {
    // Loaded at every paint and stretched to the client area, a plain copy.
    HDC memory = CreateCompatibleDC(dc);
    BITMAP info{};
    GetObjectW(background, sizeof info, &info);
    HGDIOBJ old = SelectObject(memory, background);
    StretchBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, info.bmWidth, info.bmHeight,
               SRCCOPY);
    SelectObject(memory, old);
    DeleteObject(background);
    DeleteDC(memory);
  }
  EndPaint(hwnd_, &ps);
}

void CKEZ_IAPToolDlg::ApplyTemplateLayout(const POINT* topLeft) {
  // Each edge scaled on its own, so that neighbouring edges stay together.
  const auto place = [&](const PixelRect& r) {
    const int dpi = static_cast<int>(dpi_);
    const int left = ScaleToDpi(r.x, dpi);
    const int top = ScaleToDpi(r.y, dpi);
    return RECT{left, top, ScaleToDpi(r.Right(), dpi), ScaleToDpi(r.Bottom(), dpi)};
  };
  const RECT client = place(dialog_template::ClientRect());
  RECT now;
  GetWindowRect(hwnd_, &now);
  const POINT at = topLeft != nullptr ? *topLeft : POINT{now.left, now.top};
  // No frame: the window's size is its client size.
  SetWindowPos(hwnd_, nullptr, at.x, at.y, client.right, client.bottom,
               SWP_NOZORDER | SWP_NOACTIVATE);
  const std::pair<int, PixelRect> controls[] = {{IDC_START, dialog_template::StartButtonRect()},
                                                {IDC_CLOSE, dialog_template::CloseButtonRect()},
                                                {IDC_PROGRESS, dialog_template::ProgressBarRect()},
                                                {IDC_STATUS, dialog_template::StatusLabelRect()}};
  for (const auto& [id, rect] : controls) {
    const RECT r = place(rect);
    MoveWindow(GetDlgItem(hwnd_, id), r.left, r.top, r.right - r.left, r.bottom - r.top, FALSE);
  }
}

void CKEZ_IAPToolDlg::OnDpiChanged(UINT dpi, const RECT* suggested) {
  if (dpi == 0 || hwnd_ == nullptr) return;
  rescaling_ = true;
  dpi_ = dpi;
  const POINT topLeft = suggested != nullptr ? POINT{suggested->left, suggested->top} : POINT{};
  ApplyTemplateLayout(suggested != nullptr ? &topLeft : nullptr);
  // The buttons take their pictures' size again, drawn for this DPI.
  for (const int id : {IDC_START, IDC_CLOSE}) {
    const ButtonPictures* p = Pictures(id);
    if (p->upId != 0) SetButtonPictures(id, p->upId, p->pressedId);
  }
  label_.SetDpi(dpi);
  const ClientSize client = GetClientSize();
  ApplyOutline(WindowOutline(PixelRect{0, 0, client.width, client.height}));
  core_.RebaseLayout();
  rescaling_ = false;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void CKEZ_IAPToolDlg::DrawButton(const DRAWITEMSTRUCT& item) const {
  const ButtonPictures* pictures = Pictures(static_cast<int>(item.CtlID));
  if (pictures == nullptr) return;
  // The up picture also when focused or disabled; the pressed one only while
  // the button is held down.
  HBITMAP picture = (item.itemState & ODS_SELECTED) && pictures->pressed != nullptr
                        ? pictures->pressed
                        : pictures->up;
  if (picture == nullptr) return;
  HDC memory = CreateCompatibleDC(item.hDC);
  HGDIOBJ old = SelectObject(memory, picture);
  BITMAP info{};
  GetObjectW(picture, sizeof info, &info);
  BitBlt(item.hDC, item.rcItem.left, item.rcItem.top, info.bmWidth, info.bmHeight, memory, 0, 0,
         SRCCOPY);
  SelectObject(memory, old);
  DeleteDC(memory);
}

// ---- Front end ----------------------------------------------------------------

void CKEZ_IAPToolDlg::RunOnWindowThread(const std::function<void()>& work) {
  if (GetCurrentThreadId() == windowThread_) {
    work();
    return;
  }
  // The window is gone: the process is ending and nothing is left to show.
  HWND window = seamWindow_.load();
  if (window == nullptr) return;
  // A sent message is handled by the window's thread also inside a message
  // box's loop; the worker waits until it has been (or the window is gone).
  SendMessageW(window, kRunOnWindowThread, 0, reinterpret_cast<LPARAM>(&work));
}

void CKEZ_IAPToolDlg::ApplyIcon() {
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
}

void CKEZ_IAPToolDlg::ApplyOutline(const RoundRectOutline& o) {
  HRGN region = CreateRoundRectRgn(o.left, o.top, o.right, o.bottom, o.ellipse, o.ellipse);
  // The window owns the region from here on.
  if (region != nullptr && SetWindowRgn(hwnd_, region, TRUE) == 0) DeleteObject(region);
}

ClientSize CKEZ_IAPToolDlg::GetClientSize() const {
  RECT r;
  GetClientRect(hwnd_, &r);
  return ClientSize{r.right - r.left, r.bottom - r.top};
}

AnchorRect CKEZ_IAPToolDlg::ControlRect(int id) const {
  HWND control = GetDlgItem(hwnd_, id);
  if (control == nullptr) return AnchorRect{};
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<POINT*>(&r), 2);
  return AnchorRect{r.left, r.top, r.right, r.bottom};
}

bool CKEZ_IAPToolDlg::MoveControl(int id, const AnchorPlacement& p) {
  HWND control = GetDlgItem(hwnd_, id);
  if (control == nullptr || !IsWindow(control)) return false;
  MoveWindow(control, p.x, p.y, p.width, p.height, TRUE);
  return true;
}

void CKEZ_IAPToolDlg::InvalidateWindow() { InvalidateRect(hwnd_, nullptr, TRUE); }

CKEZ_IAPToolDlg::ButtonPictures* CKEZ_IAPToolDlg::Pictures(int id) {
  return id == IDC_START ? &start_ : id == IDC_CLOSE ? &close_ : nullptr;
}

const CKEZ_IAPToolDlg::ButtonPictures* CKEZ_IAPToolDlg::Pictures(int id) const {
  return id == IDC_START ? &start_ : id == IDC_CLOSE ? &close_ : nullptr;
}

void CKEZ_IAPToolDlg::SetButtonPictures(int id, int upBitmap, int pressedBitmap) {
  ButtonPictures* pictures = Pictures(id);
  if (pictures == nullptr) return;
  // Only ever on the window's thread, so never while the button draws.
  HBITMAP up = LoadBitmapForDpi(instance_, upBitmap, dpi_);
  HBITMAP pressed = LoadBitmapForDpi(instance_, pressedBitmap, dpi_);
  if (pictures->up != nullptr) DeleteObject(pictures->up);
  if (pictures->pressed != nullptr) DeleteObject(pictures->pressed);
  pictures->up = up;
  pictures->pressed = pressed;
  pictures->upId = upBitmap;
  pictures->pressedId = pressedBitmap;
  if (up != nullptr) {
    BITMAP info{};
    GetObjectW(up, sizeof info, &info);
    SetWindowPos(GetDlgItem(hwnd_, id), nullptr, 0, 0, info.bmWidth, info.bmHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void CKEZ_IAPToolDlg::EnableControl(int id, bool enabled) {
  EnableWindow(GetDlgItem(hwnd_, id), enabled ? TRUE : FALSE);
}

bool CKEZ_IAPToolDlg::ControlEnabled(int id) const {
  HWND control = GetDlgItem(hwnd_, id);
  return control != nullptr && IsWindowEnabled(control);
}

void CKEZ_IAPToolDlg::RepaintControl(int id) {
  InvalidateRect(GetDlgItem(hwnd_, id), nullptr, TRUE);
}

void CKEZ_IAPToolDlg::FocusControl(int id) {
  HWND control = GetDlgItem(hwnd_, id);
  if (control != nullptr && IsWindow(control)) SetFocus(control);
}

void CKEZ_IAPToolDlg::SetupProgressBar(const ProgressBarLook& look) {
  HWND bar = GetDlgItem(hwnd_, IDC_PROGRESS);
  // A themed bar draws in the theme's colours and ignores the two below;
  // the bar is always drawn the classic way, in our colours.
  UnthemeWindow(bar);
  SendMessageW(bar, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(ToColorRef(look.background)));
  SendMessageW(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(ToColorRef(look.bar)));
  SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(look.low), look.high);
}

void CKEZ_IAPToolDlg::DropProgressSunkenEdge() {
  HWND bar = GetDlgItem(hwnd_, IDC_PROGRESS);
  const LONG_PTR ex = GetWindowLongPtrW(bar, GWL_EXSTYLE);
  SetWindowLongPtrW(bar, GWL_EXSTYLE, ex & ~static_cast<LONG_PTR>(WS_EX_STATICEDGE));
  InvalidateRect(bar, nullptr, FALSE);
}

void CKEZ_IAPToolDlg::SetProgressPosition(int position) {
  SendMessageW(GetDlgItem(hwnd_, IDC_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CKEZ_IAPToolDlg::StartProgressTimer() {
  SetTimer(hwnd_, kProgressTimerId, static_cast<UINT>(kProgressTickPeriod.count()), nullptr);
}

void CKEZ_IAPToolDlg::KillProgressTimer() { KillTimer(hwnd_, kProgressTimerId); }

bool CKEZ_IAPToolDlg::RegisterDeviceNotices() {
  // The HID class's notices, or the virtual bus's with IAP_VHID_DIR set.
  notices_ = iap::CreateDeviceNoticeSource();
  if (!notices_) return false;
  SetTimer(hwnd_, kNoticeTimerId, kNoticePeriodMs, nullptr);
  return true;
}

void CKEZ_IAPToolDlg::PresentMessage(const MessageBoxRule& rule, const UiMessage& message) {
  UINT flags = rule.okOnly ? MB_OK : MB_OKCANCEL;
  if (rule.topMost) flags |= MB_TOPMOST;
  const std::wstring text = Widen(message.text);
  const std::wstring caption = Widen(message.caption);
  MessageBoxExW(rule.ownedByDialog ? hwnd_ : nullptr, text.c_str(), caption.c_str(), flags,
                rule.buttonLanguage);
}

void CKEZ_IAPToolDlg::EndProgram() {
  if (ended_) return;
  ended_ = true;
  seamWindow_.store(nullptr);
  KillTimer(hwnd_, kProgressTimerId);
  KillTimer(hwnd_, kNoticeTimerId);
  DestroyWindow(hwnd_);
  hwnd_ = nullptr;
  PostQuitMessage(0);
}

}  // namespace kez::win32
