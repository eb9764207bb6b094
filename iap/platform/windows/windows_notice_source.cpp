// Arrival and removal notices of the HID interface class on Windows.
//
// The system delivers them as WM_DEVICECHANGE to a window registered for the
// interface class. A message-only window on a thread of its own receives
// them, so that no caller needs a message loop of its own; the notices are
// queued and a byte is written into a connected pair of loopback sockets.
// The reading socket is the source's descriptor: readable while notices
// wait, usable with select/WSAPoll and with the event loops that watch
// sockets on Windows.
//
// What only a real Windows machine confirms: that plugging and unplugging a
// keyboard delivers DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE with the
// interface path in the ANSI broadcast to this ANSI window.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "windows_backend.h"

namespace iap::win {
namespace {

constexpr char kWindowClass[] = "KEZ_IAP_DeviceNotices";

std::optional<DeviceNotice> NoticeOf(const GUID& hidClass, WPARAM event, LPARAM data) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return std::nullopt;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return std::nullopt;
  const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
  constexpr std::size_t kNameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  if (header->dbch_size < kNameAt || !IsEqualGUID(broadcast->dbcc_classguid, hidClass)) return std::nullopt;
  // The name ends at its zero or at the end of the record, whichever comes
  // first.
  const char* name = broadcast->dbcc_name;
  std::size_t length = 0;
  while (length < header->dbch_size - kNameAt && name[length] != '\0') ++length;
  DeviceNotice notice{event == DBT_DEVICEARRIVAL ? DeviceNotice::Kind::Arrival : DeviceNotice::Kind::Removal,
                      std::string(name, length)};
  return notice;
}

// A connected pair of loopback sockets. Another local program could connect
// to the listener first; the accepted peer must be our own writer.
bool SocketPair(SOCKET& reader, SOCKET& writer) {
  reader = writer = INVALID_SOCKET;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (ok) {
    writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = writer != INVALID_SOCKET && ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  if (ok) {
    sockaddr_in peer{};
    sockaddr_in mine{};
    int peerSize = sizeof(peer);
    int mineSize = sizeof(mine);
    reader = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    ok = reader != INVALID_SOCKET &&
         ::getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mineSize) == 0 &&
         peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr;
  }
  u_long nonBlocking = 1;
  ok = ok && ::ioctlsocket(reader, FIONBIO, &nonBlocking) == 0 && ::ioctlsocket(writer, FIONBIO, &nonBlocking) == 0;
  ::closesocket(listener);
  if (!ok) {
    if (reader != INVALID_SOCKET) ::closesocket(reader);
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    reader = writer = INVALID_SOCKET;
  }
  return ok;
}

class WindowsNoticeSource final : public DeviceNoticeSource {
 public:
  explicit WindowsNoticeSource(Win32Api& api) : api_(api) { api_.HidD_GetHidGuid(&hidClass_); }

  ~WindowsNoticeSource() override {
    if (thread_.joinable()) {
      if (window_ != nullptr) ::PostMessageA(window_, WM_CLOSE, 0, 0);
      thread_.join();
    }
    if (reader_ != INVALID_SOCKET) ::closesocket(reader_);
    if (writer_ != INVALID_SOCKET) ::closesocket(writer_);
    if (winsock_) ::WSACleanup();
  }

  bool Start() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    winsock_ = true;
    if (!SocketPair(reader_, writer_)) return false;
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [this] { return state_ != State::Starting; });
    return state_ == State::Running;
  }

  int Fd() const override { return static_cast<int>(reader_); }

  std::vector<DeviceNotice> ReadNotices() override {
    // The wake-up bytes first, then the queue: a notice queued in between
    // leaves a byte behind, which only wakes the caller once more.
    char bytes[64];
    while (::recv(reader_, bytes, sizeof(bytes), 0) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceNotice> notices;
    notices.swap(queue_);
    return notices;
  }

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
    if (::RegisterClassExA(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    window_ = ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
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
      ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsNoticeSource*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self != nullptr) {
      switch (message) {
        case WM_DEVICECHANGE:
          self->OnDeviceChange(wParam, lParam);
          return TRUE;
        case WM_DESTROY:
          if (self->registration_ != nullptr) self->api_.UnregisterDeviceNotification(self->registration_);
          self->registration_ = nullptr;
          ::PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
  }

  void OnDeviceChange(WPARAM event, LPARAM data) {
    auto notice = NoticeOf(hidClass_, event, data);
    if (!notice) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(*notice));
    }
    const char wake = 1;
    // A full socket already holds a wake-up: losing this byte loses nothing.
    ::send(writer_, &wake, 1, 0);
  }

  Win32Api& api_;
  GUID hidClass_{};
  bool winsock_ = false;
  SOCKET reader_ = INVALID_SOCKET;
  SOCKET writer_ = INVALID_SOCKET;
  std::thread thread_;
  HWND window_ = nullptr;
  HDEVNOTIFY registration_ = nullptr;
  std::mutex mutex_;
  std::condition_variable started_;
  State state_ = State::Starting;
  std::vector<DeviceNotice> queue_;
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

}  // namespace iap
