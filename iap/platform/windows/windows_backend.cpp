// The native Windows backend over the Win32 table (win32_api.h).
//
// Transfers: every interface is opened for overlapped transfers, in both open
// modes. A transfer on a handle opened without FILE_FLAG_OVERLAPPED returns
// only when the device answers, and nothing can bound it from the calling
// thread; a silent device would then hold the caller for good. The open mode
// still decides the budget, which the transport hands over with each call.
//
// Each transfer owns its event and its OVERLAPPED record. When the wait runs
// out (or fails) the request is cancelled and the call then waits for the
// request's completion before it returns, so the system never writes into the
// caller's buffer or into the record after the call is over. A request that
// completes in the race with the cancel has moved its report, and is reported
// as done: a reply that came at the last moment is not lost.
//
// What only a real Windows machine confirms: that the HID class driver
// completes a cancelled read or write promptly (GetOverlappedResult with
// bWait=TRUE relies on it), and which error codes an unplugged device gives
// (ERROR_DEVICE_NOT_CONNECTED, ERROR_GEN_FAILURE, ERROR_OPERATION_ABORTED are
// all taken as a refused transfer).
#include "native.h"
#include "windows_backend.h"

#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <vector>

namespace iap {
namespace win {
namespace {

constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The hold on the device at one port: a named mutex, like a link's claim,
// that exists while this process keeps its handle.
class NamedPortHold final : public PortHold {
 public:
  NamedPortHold(Win32Api& api, HANDLE mutex) : api_(api), mutex_(mutex) {}
  ~NamedPortHold() override { api_.CloseHandle(mutex_); }
  NamedPortHold(const NamedPortHold&) = delete;
  NamedPortHold& operator=(const NamedPortHold&) = delete;

 private:
  Win32Api& api_;
  HANDLE mutex_;
};

// A claim on one interface path for as long as the handle is open: a named
// mutex, which exists exactly while some process keeps a handle to it. Its
// existence is the claim (not its ownership, which belongs to one thread,
// while the library is called from the window's thread and the worker).
class PathClaim {
 public:
  PathClaim(Win32Api& api, HANDLE mutex) : api_(api), mutex_(mutex) {}
  ~PathClaim() { api_.CloseHandle(mutex_); }
  PathClaim(const PathClaim&) = delete;
  PathClaim& operator=(const PathClaim&) = delete;

 private:
  Win32Api& api_;
  HANDLE mutex_;
};

class WindowsHidDevice final : public HidDevice {
 public:
  WindowsHidDevice(Win32Api& api, HANDLE file, std::string path)
      : api_(api), file_(file), path_(std::move(path)) {}
  // No transfer is outstanding here: each one has completed before its call
  // returned.
  ~WindowsHidDevice() override { api_.CloseHandle(file_); }

  // The system does not tell which process keeps a named object open, so no
  // holder is named.
  Claim ClaimExclusive(long& holderPid) override {
    holderPid = 0;
    if (claim_) return Claim::Taken;
    HANDLE mutex = api_.CreateMutexA(nullptr, FALSE, ClaimName(path_).c_str());
    if (mutex == nullptr) {
      // The claim exists but was made by another user (an elevated program,
      // for one), whose mutex this process may not open.
      return api_.GetLastError() == ERROR_ACCESS_DENIED ? Claim::Held : Claim::Unavailable;
    }
    if (api_.GetLastError() == ERROR_ALREADY_EXISTS) {
      api_.CloseHandle(mutex);
      return Claim::Held;
    }
    claim_ = std::make_unique<PathClaim>(api_, mutex);
    return Claim::Taken;
  }

  bool GetAttributes(std::uint16_t& vid, std::uint16_t& pid) override {
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes);
    if (!api_.HidD_GetAttributes(file_, &attributes)) return false;
    vid = attributes.VendorID;
    pid = attributes.ProductID;
    return true;
  }

  bool GetCaps(std::uint32_t& inputLength, std::uint32_t& outputLength) override {
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!api_.HidD_GetPreparsedData(file_, &data)) return false;
    HIDP_CAPS caps{};
    const bool ok = api_.HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS;
    api_.HidD_FreePreparsedData(data);
    if (!ok) return false;
    inputLength = caps.InputReportByteLength;
    outputLength = caps.OutputReportByteLength;
    return true;
  }

  IoStatus Write(const std::uint8_t* data, std::size_t length, int timeoutMs) override {
    DWORD moved = 0;
    return Transfer(true, const_cast<std::uint8_t*>(data), length, timeoutMs, moved);
  }

  IoStatus Read(std::uint8_t* data, std::size_t length, int timeoutMs,
                std::size_t& received) override {
    DWORD moved = 0;
    const IoStatus status = Transfer(false, data, length, timeoutMs, moved);
    received = status == IoStatus::Ok ? std::min<std::size_t>(moved, length) : 0;
    return status;
  }

 private:
  // `moved`: the bytes the request moved, as the system counts them.
  IoStatus Transfer(bool write, std::uint8_t* data, std::size_t length, int timeoutMs,
                    DWORD& moved) {
    moved = 0;
    if (length > std::numeric_limits<DWORD>::max()) return IoStatus::Failed;
    // Not signalled at first: WriteFile/ReadFile reset it anyway, but then no
    // wait can ever see a signal from before the request.
    HANDLE event = api_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return IoStatus::Failed;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const DWORD size = static_cast<DWORD>(length);
    // A request that completes at once counts its bytes here; one that goes
    // pending counts them in its overlapped result.
    const BOOL done = write ? api_.WriteFile(file_, data, size, &moved, &overlapped)
                            : api_.ReadFile(file_, data, size, &moved, &overlapped);
    IoStatus result = IoStatus::Ok;
    if (!done) {
      moved = 0;
      if (api_.GetLastError() != ERROR_IO_PENDING) {
        // Refused at once (the device is gone, the handle broken): nothing is
        // under way, the cancel only makes sure of it.
        api_.CancelIo(file_);
        result = IoStatus::Failed;
      } else {
        result = Await(overlapped, timeoutMs, moved);
      }
    }
    api_.CloseHandle(event);
    return result;
  }

  IoStatus Await(OVERLAPPED& overlapped, int timeoutMs, DWORD& moved) {
    const DWORD wait =
        api_.WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(std::max(timeoutMs, 0)));
    if (wait == WAIT_OBJECT_0) {
      // Completed, but possibly with an error (the device went away while
      // the request was under way): then nothing was moved.
      return api_.GetOverlappedResult(file_, &overlapped, &moved, FALSE) ? IoStatus::Ok
                                                                         : IoStatus::Failed;
    }
    api_.CancelIo(file_);
    // Until this returns the request may still write into the buffer.
    if (api_.GetOverlappedResult(file_, &overlapped, &moved, TRUE)) return IoStatus::Ok;
    return wait == WAIT_TIMEOUT ? IoStatus::Timeout : IoStatus::WaitFailed;
  }

  Win32Api& api_;
  HANDLE file_;
  std::string path_;
  std::unique_ptr<PathClaim> claim_;
};

struct ListedInterface {
  bool known = false;
  std::optional<std::string> path;
  DEVINST node = 0;
};

class WindowsInterfaceSet final : public HidInterfaceSet {
 public:
  WindowsInterfaceSet(Win32Api& api, HDEVINFO set, GUID hidClass)
      : api_(api), set_(set), hidClass_(hidClass) {}
  ~WindowsInterfaceSet() override { api_.SetupDiDestroyDeviceInfoList(set_); }

  // The system's own order: SetupAPI's index.
  Step Interface(std::uint32_t index) override {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (api_.SetupDiEnumDeviceInterfaces(set_, nullptr, &hidClass_, index, &data)) return Step::Ok;
    return api_.GetLastError() == ERROR_NO_MORE_ITEMS ? Step::NoMore : Step::Error;
  }

  std::optional<std::string> Path(std::uint32_t index) override { return Listed(index).path; }

  std::optional<std::string> ProductString(std::uint32_t index) override {
    const ListedInterface& entry = Listed(index);
    if (!entry.path) return std::nullopt;
    return ProductStringLookup(api_, entry.node);
  }

  std::optional<std::string> Port(std::uint32_t index) override {
    const ListedInterface& entry = Listed(index);
    if (!entry.path) return std::nullopt;
    return PortOf(api_, entry.node);
  }

 private:
  const ListedInterface& Listed(std::uint32_t index) {
    if (index >= entries_.size()) entries_.resize(static_cast<std::size_t>(index) + 1);
    ListedInterface& entry = entries_[index];
    if (!entry.known) {
      entry = Read(index);
      entry.known = true;
    }
    return entry;
  }

  ListedInterface Read(std::uint32_t index) {
    ListedInterface entry;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!api_.SetupDiEnumDeviceInterfaces(set_, nullptr, &hidClass_, index, &data)) return entry;
    DWORD required = 0;
    api_.SetupDiGetDeviceInterfaceDetailA(set_, &data, nullptr, 0, &required, nullptr);
    // An interface path is a few hundred characters; a size beyond this is
    // not one.
    constexpr DWORD kMaxDetail = 64 * 1024;
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > kMaxDetail) return entry;
    std::vector<std::uint8_t> buffer(required + 1, 0);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    if (!api_.SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, required, nullptr, &info))
      return entry;
    const char* begin = detail->DevicePath;
    const char* end = reinterpret_cast<const char*>(buffer.data()) + buffer.size();
    entry.path = std::string(begin, std::find(begin, end, '\0'));
    entry.node = info.DevInst;
    return entry;
  }

  Win32Api& api_;
  HDEVINFO set_;
  GUID hidClass_;
  std::vector<ListedInterface> entries_;
};

class WindowsBackend final : public HidBackend {
 public:
  explicit WindowsBackend(Win32Api& api) : api_(api) {}

  std::unique_ptr<HidInterfaceSet> Enumerate() override {
    GUID hidClass{};
    api_.HidD_GetHidGuid(&hidClass);
    HDEVINFO set = api_.SetupDiGetClassDevsA(&hidClass, nullptr, nullptr,
                                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<WindowsInterfaceSet>(api_, set, hidClass);
  }

  std::unique_ptr<HidDevice> Open(const std::string& path, OpenMode mode) override {
    OpenFailure why = OpenFailure::None;
    return OpenExplained(path, mode, why);
  }

  // Unshared first, so that no second writer can open the interface at all
  // while it is ours. An interface some other handle already has open (a
  // system component that shares it) is opened shared instead, and the claim
  // decides who sends; one that another program has open unshared is in use.
  std::unique_ptr<HidDevice> OpenExplained(const std::string& path, OpenMode,
                                           OpenFailure& why) override {
    why = OpenFailure::None;
    HANDLE file = OpenFile(path, 0);
    if (file == INVALID_HANDLE_VALUE && api_.GetLastError() == ERROR_SHARING_VIOLATION) {
      file = OpenFile(path, kSharing);
    }
    if (file == INVALID_HANDLE_VALUE) {
      switch (api_.GetLastError()) {
        case ERROR_SHARING_VIOLATION: why = OpenFailure::InUse; break;
        case ERROR_ACCESS_DENIED: why = OpenFailure::NoPermission; break;
        default: why = OpenFailure::Other;
      }
      return nullptr;
    }
    return std::make_unique<WindowsHidDevice>(api_, file, path);
  }

  // The system does not tell which process keeps a named object open.
  std::unique_ptr<PortHold> HoldPort(const std::string& port, HidDevice::Claim& outcome,
                                     long& holderPid) override {
    holderPid = 0;
    outcome = HidDevice::Claim::Unavailable;
    HANDLE mutex = api_.CreateMutexA(nullptr, FALSE, PortHoldName(port).c_str());
    if (mutex == nullptr) {
      if (api_.GetLastError() == ERROR_ACCESS_DENIED) outcome = HidDevice::Claim::Held;
      return nullptr;
    }
    if (api_.GetLastError() == ERROR_ALREADY_EXISTS) {
      api_.CloseHandle(mutex);
      outcome = HidDevice::Claim::Held;
      return nullptr;
    }
    outcome = HidDevice::Claim::Taken;
    return std::make_unique<NamedPortHold>(api_, mutex);
  }
  // Opening only what exists: a look never creates the hold, which would
  // make the holder's own attempt find it taken.
  HidDevice::Claim ProbePort(const std::string& port, long& holderPid) override {
    holderPid = 0;
    HANDLE mutex = api_.OpenMutexA(SYNCHRONIZE, FALSE, PortHoldName(port).c_str());
    if (mutex != nullptr) {
      api_.CloseHandle(mutex);
      return HidDevice::Claim::Held;
    }
    return api_.GetLastError() == ERROR_ACCESS_DENIED ? HidDevice::Claim::Held
                                                      : HidDevice::Claim::Taken;
  }

 private:
  HANDLE OpenFile(const std::string& path, DWORD sharing) {
    return api_.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, sharing, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }

  Win32Api& api_;
};

// FNV-1a, 64 bits.
std::uint64_t NameHash(const std::string& text, bool foldCase) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= foldCase ? static_cast<unsigned char>(std::tolower(c)) : c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

namespace {

constexpr wchar_t kNamespaceAlias[] = L"KEZ_IAP";

// Where the claims' names live. Names in the global namespace can be made
// first by any local account (every device would then read "in use"), so
// they live in a private namespace whose boundary names this user: only a
// process of this user can create or open it, and the namespace itself
// grants access to this user alone. Its handle stays open for the life of
// the process, since the names resolve only through it.
//
// A system without private namespaces (Wine has none) gets the session's own
// namespace, which another session's account cannot reach either.
std::string OpenClaimNamespace() {
  const std::string sessionLocal = "Local\\";
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sessionLocal;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool gotUser =
      size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) != FALSE;
  ::CloseHandle(token);
  if (!gotUser) return sessionLocal;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  HANDLE boundary = ::CreateBoundaryDescriptorW(kNamespaceAlias, 0);
  if (boundary == nullptr) return sessionLocal;
  HANDLE space = nullptr;
  LPWSTR sidText = nullptr;
  if (::AddSIDToBoundaryDescriptor(&boundary, sid) && ::ConvertSidToStringSidW(sid, &sidText)) {
    // Protected: nothing inherited, this user alone.
    const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sidText + L")";
    ::LocalFree(sidText);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr)) {
      SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
      space = ::CreatePrivateNamespaceW(&attributes, boundary, kNamespaceAlias);
      // Another program of this user made it first: the same names, shared.
      if (space == nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        space = ::OpenPrivateNamespaceW(boundary, kNamespaceAlias);
      }
      ::LocalFree(descriptor);
    }
  }
  ::DeleteBoundaryDescriptor(boundary);
  if (space == nullptr) return sessionLocal;
  return "KEZ_IAP\\";
}

}  // namespace

const std::string& ClaimNamePrefix() {
  static const std::string prefix = OpenClaimNamespace();
  return prefix;
}

std::string ClaimName(const std::string& path) {
  // FNV-1a over the lower-cased path: a mutex name may not carry the
  // backslashes of a path, and Windows compares paths without case. The
  // private namespace is this user's in every logon session, so the claim
  // holds across the user's sessions; another account's programs have a
  // namespace of their own.
  char name[48];
  std::snprintf(name, sizeof(name), "KEZ_IAP_%016llx",
                static_cast<unsigned long long>(NameHash(path, true)));
  return ClaimNamePrefix() + name;
}

std::string PortHoldName(const std::string& port) {
  // In the claims' namespace, for the same reasons.
  char name[48];
  std::snprintf(name, sizeof(name), "KEZ_IAP_PORT_%016llx",
                static_cast<unsigned long long>(NameHash(port, false)));
  return ClaimNamePrefix() + name;
}

std::unique_ptr<HidBackend> CreateBackend(Win32Api& api) {
  return std::make_unique<WindowsBackend>(api);
}

}  // namespace win

std::unique_ptr<HidBackend> CreateWindowsNativeBackend() {
  return win::CreateBackend(win::SystemWin32Api());
}

std::unique_ptr<HidBackend> CreateNativeBackend() { return CreateWindowsNativeBackend(); }

}  // namespace iap
