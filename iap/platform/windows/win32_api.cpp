#include "win32_api.h"

namespace iap::win {
namespace {

class SystemApi final : public Win32Api {
 public:
  DWORD GetLastError() override { return ::GetLastError(); }

  HDEVINFO SetupDiGetClassDevsA(const GUID* interfaceClass, PCSTR enumerator, HWND parent, DWORD flags) override {
    return ::SetupDiGetClassDevsA(interfaceClass, enumerator, parent, flags);
  }
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* interfaceClass, DWORD index,
                                   PSP_DEVICE_INTERFACE_DATA data) override {
    return ::SetupDiEnumDeviceInterfaces(set, info, interfaceClass, index, data);
  }
  BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                        PDWORD requiredSize, PSP_DEVINFO_DATA info) override {
    return ::SetupDiGetDeviceInterfaceDetailA(set, data, detail, detailSize, requiredSize, info);
  }
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override { return ::SetupDiDestroyDeviceInfoList(set); }

  void HidD_GetHidGuid(GUID* guid) override { ::HidD_GetHidGuid(guid); }
  BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) override {
    return ::HidD_GetAttributes(device, attributes);
  }
  BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) override {
    return ::HidD_GetPreparsedData(device, data);
  }
  NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) override { return ::HidP_GetCaps(data, caps); }
  BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) override { return ::HidD_FreePreparsedData(data); }

  HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                     DWORD flags, HANDLE templateFile) override {
    return ::CreateFileA(name, access, share, security, disposition, flags, templateFile);
  }
  BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
  BOOL WriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) override {
    return ::WriteFile(file, data, length, written, overlapped);
  }
  BOOL ReadFile(HANDLE file, LPVOID data, DWORD length, LPDWORD read, LPOVERLAPPED overlapped) override {
    return ::ReadFile(file, data, length, read, overlapped);
  }
  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       LPDWORD returned, LPOVERLAPPED overlapped) override {
    return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
  }
  HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) override {
    return ::CreateEventA(security, manualReset, initialState, name);
  }
  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
    return ::WaitForSingleObject(handle, milliseconds);
  }
  BOOL CancelIo(HANDLE file) override { return ::CancelIo(file); }
  BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) override {
    return ::GetOverlappedResult(file, overlapped, transferred, wait);
  }
  HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) override {
    return ::CreateMutexA(security, initialOwner, name);
  }

  CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags) override {
    return ::CM_Get_Parent(parent, node, flags);
  }
  CONFIGRET CM_Get_Device_IDA(DEVINST node, PCHAR buffer, ULONG bufferLength, ULONG flags) override {
    return ::CM_Get_Device_IDA(node, buffer, bufferLength, flags);
  }
  CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG type, PVOID buffer,
                                              PULONG length, ULONG flags) override {
    return ::CM_Get_DevNode_Registry_PropertyA(node, property, type, buffer, length, flags);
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
  static SystemApi api;
  return api;
}

}  // namespace iap::win
