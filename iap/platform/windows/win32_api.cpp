/*
 * Carries out the Win32Api calls on the running system by two routes. Functions of setupapi, hid
 * and cfgmgr32 are reached through pointers in one process-wide record, which the first such call
 * fills and later calls only read. Functions of kernel32 and user32 are called directly. An
 * unresolved pointer becomes the failure value its override names, so callers handle it like an
 * ordinary failed call; the HID class GUID has a built-in answer instead.
 */
#include "win32_api.h"

#include <utility>

namespace iap::win {
namespace {

// hid, setupapi and cfgmgr32 are not known DLLs: linked at load time, a copy
// planted beside the program would be loaded in their place. They are loaded
// from System32 alone, at first use; a function that cannot be found fails as
// the call itself fails on error.
template <typename F>
F Resolve(HMODULE module, const char* name) {
  // GetProcAddress must not see a null module: it need not fail on one, and could search the
  // program's own module instead. Returning null here lets one failed load mark all functions of
  // that DLL as unavailable.
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The field names must match the exported names letter for letter, since KEZ_RESOLVE uses one
// token both as the field and as the string to look up. decltype takes each signature from the
// system headers without evaluating the function, so no load-time import arises from it.
struct SystemProcs {
  decltype(&::SetupDiGetClassDevsA) SetupDiGetClassDevsA;
  decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
  decltype(&::SetupDiGetDeviceInterfaceDetailA) SetupDiGetDeviceInterfaceDetailA;
  decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
  decltype(&::HidD_GetHidGuid) HidD_GetHidGuid;
  decltype(&::HidD_GetAttributes) HidD_GetAttributes;
  decltype(&::HidD_GetPreparsedData) HidD_GetPreparsedData;
  decltype(&::HidP_GetCaps) HidP_GetCaps;
  decltype(&::HidD_FreePreparsedData) HidD_FreePreparsedData;
  decltype(&::CM_Get_Parent) CM_Get_Parent;
  decltype(&::CM_Get_Device_IDA) CM_Get_Device_IDA;
  decltype(&::CM_Get_DevNode_Registry_PropertyA) CM_Get_DevNode_Registry_PropertyA;
};

// Fills the record in one pass. A DLL that does not load leaves only its own fields null; with
// hid.dll absent, for example, the SetupAPI and CM_ entries still work.
SystemProcs LoadSystemProcs() {
  // Saved before the first load, because LoadLibraryExW and GetProcAddress may overwrite the
  // thread's last error.
  const DWORD error = ::GetLastError();
  const HMODULE setupapi = ::LoadLibraryExW(L"setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const HMODULE hid = ::LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const HMODULE cfgmgr = ::LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  SystemProcs p{};
#define KEZ_RESOLVE(module, fn) p.fn = Resolve<decltype(p.fn)>(module, #fn)
  KEZ_RESOLVE(setupapi, SetupDiGetClassDevsA);
  KEZ_RESOLVE(setupapi, SetupDiEnumDeviceInterfaces);
  KEZ_RESOLVE(setupapi, SetupDiGetDeviceInterfaceDetailA);
  KEZ_RESOLVE(setupapi, SetupDiDestroyDeviceInfoList);
  KEZ_RESOLVE(hid, HidD_GetHidGuid);
  KEZ_RESOLVE(hid, HidD_GetAttributes);
  KEZ_RESOLVE(hid, HidD_GetPreparsedData);
  KEZ_RESOLVE(hid, HidP_GetCaps);
  KEZ_RESOLVE(hid, HidD_FreePreparsedData);
  KEZ_RESOLVE(cfgmgr, CM_Get_Parent);
  KEZ_RESOLVE(cfgmgr, CM_Get_Device_IDA);
  KEZ_RESOLVE(cfgmgr, CM_Get_DevNode_Registry_PropertyA);
#undef KEZ_RESOLVE
  // Loading is not a call of the backend's: it leaves the last error alone.
  ::SetLastError(error);
  return p;
}

// Lives for the whole process: the modules are never unloaded.
const SystemProcs& Procs() {
  // Initialization of a local static runs once even when several threads arrive together. The
  // outcome is final: a function not found the first time stays null and is not looked up again.
  static const SystemProcs procs = LoadSystemProcs();
  return procs;
}

// Calls a loaded function; without it, returns what the call returns on
// error, with a last error to match.
template <auto Fn, typename... A>
auto Call(decltype((std::declval<const SystemProcs&>().*Fn)(std::declval<A>()...)) onMissing,
          A... args) {
  // Fn is a pointer to a SystemProcs member, so the field is chosen at compile time. onMissing has
  // the function's own return type, which converts a plain FALSE to BOOLEAN where needed and gives
  // both return statements the one type that auto requires.
  const auto f = Procs().*Fn;
  if (f == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return onMissing;
  }
  return f(args...);
}

// The HID interface class, for when hid.dll cannot say it.
constexpr GUID kHidInterfaceClass = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Each forwarded name needs its leading "::". Inside the class the unqualified name finds the
// override itself, which would then call itself without end.
class SystemApi final : public Win32Api {
 public:
  DWORD GetLastError() override { return ::GetLastError(); }

  HDEVINFO SetupDiGetClassDevsA(const GUID* interfaceClass, PCSTR enumerator, HWND parent,
                                DWORD flags) override {
    // SetupDiGetClassDevsA signals failure with INVALID_HANDLE_VALUE, not null. HubPathOf compares
    // with exactly that value; a null would pass its test and be enumerated as a set.
    return Call<&SystemProcs::SetupDiGetClassDevsA>(INVALID_HANDLE_VALUE, interfaceClass,
                                                    enumerator, parent, flags);
  }
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* interfaceClass,
                                   DWORD index, PSP_DEVICE_INTERFACE_DATA data) override {
    return Call<&SystemProcs::SetupDiEnumDeviceInterfaces>(FALSE, set, info, interfaceClass, index,
                                                           data);
  }
  BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                        PDWORD requiredSize, PSP_DEVINFO_DATA info) override {
    return Call<&SystemProcs::SetupDiGetDeviceInterfaceDetailA>(FALSE, set, data, detail,
                                                                detailSize, requiredSize, info);
  }
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
    return Call<&SystemProcs::SetupDiDestroyDeviceInfoList>(FALSE, set);
  }

  void HidD_GetHidGuid(GUID* guid) override {
    // Call does not fit here: the function returns void, so there is no value to report a failure
    // with. The caller gets a usable GUID either way, and the last error is not set.
    const auto f = Procs().HidD_GetHidGuid;
    if (f != nullptr) {
      f(guid);
    } else {
      *guid = kHidInterfaceClass;
    }
  }
  BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) override {
    return Call<&SystemProcs::HidD_GetAttributes>(FALSE, device, attributes);
  }
  BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) override {
    return Call<&SystemProcs::HidD_GetPreparsedData>(FALSE, device, data);
  }
  NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) override {
    // The result is an NTSTATUS, where 0 counts as success under NT_SUCCESS, so FALSE would be the
    // wrong failure value here.
    return Call<&SystemProcs::HidP_GetCaps>(HIDP_STATUS_INVALID_PREPARSED_DATA, data, caps);
  }
  BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) override {
    return Call<&SystemProcs::HidD_FreePreparsedData>(FALSE, data);
  }

  HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE templateFile) override {
    return ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
  }
  BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
  BOOL WriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                 LPOVERLAPPED overlapped) override {
    return ::WriteFile(file, data, length, written, overlapped);
  }
  BOOL ReadFile(HANDLE file, LPVOID data, DWORD length, LPDWORD read,
                LPOVERLAPPED overlapped) override {
    return ::ReadFile(file, data, length, read, overlapped);
  }
  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                       DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) override {
    return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
  }
  HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                      LPCSTR name) override {
    return ::CreateEventA(security, manualReset, initialState, name);
  }
  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
    return ::WaitForSingleObject(handle, milliseconds);
  }
  // CancelIo covers only requests issued by the calling thread and does not wait for them to end.
  // The buffer and the OVERLAPPED must stay alive until GetOverlappedResult reports completion.
  BOOL CancelIo(HANDLE file) override { return ::CancelIo(file); }
  BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                           BOOL wait) override {
    return ::GetOverlappedResult(file, overlapped, transferred, wait);
  }
  HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) override {
    return ::CreateMutexA(security, initialOwner, name);
  }
  HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) override {
    return ::OpenMutexA(access, inherit, name);
  }

  CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags) override {
    // CR_SUCCESS is 0, so the FALSE used for the BOOL functions would read as success here:
    // ParentOf would then return its initial 0 as a real parent node. CR_FAILURE makes it return
    // nullopt.
    return Call<&SystemProcs::CM_Get_Parent>(CR_FAILURE, parent, node, flags);
  }
  CONFIGRET CM_Get_Device_IDA(DEVINST node, PCHAR buffer, ULONG bufferLength,
                              ULONG flags) override {
    return Call<&SystemProcs::CM_Get_Device_IDA>(CR_FAILURE, node, buffer, bufferLength, flags);
  }
  CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG type,
                                              PVOID buffer, PULONG length, ULONG flags) override {
    return Call<&SystemProcs::CM_Get_DevNode_Registry_PropertyA>(CR_FAILURE, node, property, type,
                                                                 buffer, length, flags);
  }

  HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) override {
    return ::RegisterDeviceNotificationA(recipient, filter, flags);
  }
  BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) override {
    return ::UnregisterDeviceNotification(notification);
  }
};

}  // namespace

Win32Api& SystemWin32Api() {
  // Creating the object loads no DLL, as SystemApi has no data of its own; loading waits for the
  // first call that needs Procs. The caller gets a reference to a static and must not delete it.
  static SystemApi api;
  return api;
}

}  // namespace iap::win
