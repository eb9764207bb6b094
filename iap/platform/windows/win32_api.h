// Every Windows call the native HID backend and its notice source make, behind
// one table, so that the backend's logic (enumeration, transfers with their
// cancel-and-wait, the product string through the hub, the exclusive claim)
// can run against a scripted stand-in. The real table forwards each entry to
// the system function of the same name and does nothing else: in particular
// the system's last error is read through GetLastError() right after the call
// that set it.
#pragma once

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
// The HID class header declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
// clang-format on

namespace iap::win {

class Win32Api {
 public:
  virtual ~Win32Api() = default;

  virtual DWORD GetLastError() = 0;

  // Device interfaces (SetupAPI).
  virtual HDEVINFO SetupDiGetClassDevsA(const GUID* interfaceClass, PCSTR enumerator, HWND parent,
                                        DWORD flags) = 0;
  virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info,
                                           const GUID* interfaceClass, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data) = 0;
  virtual BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                DWORD detailSize, PDWORD requiredSize,
                                                PSP_DEVINFO_DATA info) = 0;
  virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;

  // The HID class.
  virtual void HidD_GetHidGuid(GUID* guid) = 0;
  virtual BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) = 0;
  virtual BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) = 0;
  virtual NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) = 0;
  virtual BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) = 0;

  // Handles and overlapped transfers.
  virtual HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE templateFile) = 0;
  virtual BOOL CloseHandle(HANDLE handle) = 0;
  virtual BOOL WriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                         LPOVERLAPPED overlapped) = 0;
  virtual BOOL ReadFile(HANDLE file, LPVOID data, DWORD length, LPDWORD read,
                        LPOVERLAPPED overlapped) = 0;
  virtual BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                               DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) = 0;
  virtual HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                              LPCSTR name) = 0;
  virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
  virtual BOOL CancelIo(HANDLE file) = 0;
  virtual BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred,
                                   BOOL wait) = 0;
  virtual HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) = 0;
  virtual HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) = 0;

  // The device tree (configuration manager).
  virtual CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags) = 0;
  virtual CONFIGRET CM_Get_Device_IDA(DEVINST node, PCHAR buffer, ULONG bufferLength,
                                      ULONG flags) = 0;
  virtual CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG type,
                                                      PVOID buffer, PULONG length, ULONG flags) = 0;

  // Arrival and removal notices.
  virtual HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) = 0;
  virtual BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) = 0;
};

// The table of the system's own functions (kernel32 and user32 linked;
// setupapi, hid and cfgmgr32 loaded from System32 at first use). Lives for the
// whole process.
Win32Api& SystemWin32Api();

}  // namespace iap::win
