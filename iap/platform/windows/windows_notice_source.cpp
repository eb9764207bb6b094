// Arrival and removal notices of the HID interface class on Windows.
//
// The system delivers them as WM_DEVICECHANGE to a window registered for the
// interface class. A message-only window on a thread of its own receives
// them, so that no caller needs a message loop of its own; the notices are
// queued (common/notice_queue.h), whose loopback socket is the source's
// descriptor: readable while notices wait, usable with select/WSAPoll and
// with the event loops that watch sockets on Windows.
//
// What only a real Windows machine confirms: that plugging and unplugging a
// keyboard delivers DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE with the
// interface path in the ANSI broadcast to this ANSI window.
#include <winsock2.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "common/notice_queue.h"
#include "native.h"
#include "windows_backend.h"

namespace iap::win {
namespace {

constexpr char kWindowClass[] = "KEZ_IAP_DeviceNotices";

std::optional<DeviceNotice> NoticeOf(const GUID& hidClass, WPARAM event, LPARAM data) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return std::nullopt;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
    return std::nullopt;
  const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
  constexpr std::size_t kNameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  if (header->dbch_size < kNameAt || !IsEqualGUID(broadcast->dbcc_classguid, hidClass))
    return std::nullopt;
  // The name ends at its zero or at the end of the record, whichever comes
  // first.
  const char* name = broadcast->dbcc_name;
  std::size_t length = 0;
  while (length < header->dbch_size - kNameAt && name[length] != '\0') ++length;
  DeviceNotice notice{
      event == DBT_DEVICEARRIVAL ? DeviceNotice::Kind::Arrival : DeviceNotice::Kind::Removal,
      std::string(name, length)};
  return notice;
}

class WindowsNoticeSource final : public DeviceNoticeSource {
 public:
  explicit WindowsNoticeSource(Win32Api& api) : api_(api) { api_.HidD_GetHidGuid(&hidClass_); }

  ~WindowsNoticeSource() override {
    if (thread_.joinable()) {
      if (window_ != nullptr) ::PostMessageA(window_, WM_CLOSE, 0, 0);
      thread_.join();
    }
  }

  bool Start() {
    if (!queue_.Open()) return false;
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [this] { return state_ != State::Starting; });
    return state_ == State::Running;
  }

  int Fd() const override { return queue_.Fd(); }

  std::vector<DeviceNotice> ReadNotices() override { return queue_.Drain(); }

  HWND Window() const { return window_; }

 private:
  enum class State { Starting, Running, Failed };

  void Run() {
    const bool ok = Open();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = ok ? State::Running : State::Failed;
    }
    started_.notify_all();
    if (!ok) {
      if (window_ != nullptr) ::DestroyWindow(window_);
      return;
    }
    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageA(&message);
    }
  }

  bool Open() {
    HINSTANCE instance = ::GetModuleHandleA(nullptr);
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &WindowsNoticeSource::WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    if (::RegisterClassExA(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return false;
    window_ = ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                this);
    if (window_ == nullptr) return false;
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = hidClass_;
    registration_ = api_.RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return registration_ != nullptr;
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      ::SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsNoticeSource*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self != nullptr) {
      switch (message) {
        case WM_DEVICECHANGE: self->OnDeviceChange(wParam, lParam); return TRUE;
        case WM_DESTROY:
          if (self->registration_ != nullptr)
            self->api_.UnregisterDeviceNotification(self->registration_);
          self->registration_ = nullptr;
          ::PostQuitMessage(0);
          return 0;
        default: break;
      }
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
  }

  void OnDeviceChange(WPARAM event, LPARAM data) {
    if (auto notice = NoticeOf(hidClass_, event, data)) queue_.Push(std::move(*notice));
  }

  Win32Api& api_;
  GUID hidClass_{};
  std::thread thread_;
  HWND window_ = nullptr;
  HDEVNOTIFY registration_ = nullptr;
  std::mutex mutex_;
  std::condition_variable started_;
  State state_ = State::Starting;
  NoticeQueue queue_;
};

}  // namespace

std::unique_ptr<DeviceNoticeSource> CreateNoticeSource(Win32Api& api) {
  auto source = std::make_unique<WindowsNoticeSource>(api);
  if (!source->Start()) return nullptr;
  return source;
}

HWND NoticeWindowOf(DeviceNoticeSource& source) {
  auto* windows = dynamic_cast<WindowsNoticeSource*>(&source);
  return windows != nullptr ? windows->Window() : nullptr;
}

}  // namespace iap::win

namespace iap {

std::unique_ptr<DeviceNoticeSource> CreateWindowsNoticeSource() {
  return win::CreateNoticeSource(win::SystemWin32Api());
}

std::unique_ptr<DeviceNoticeSource> CreateNativeNoticeSource() {
  return CreateWindowsNoticeSource();
}

}  // namespace iap
