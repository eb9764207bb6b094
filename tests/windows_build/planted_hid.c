/* A stand-in for hid.dll planted beside a program: when Windows loads it, it
 * leaves a marker file in the current folder. Its functions (the ones the
 * native backend uses) fail. Built by scripts/ci_windows.sh. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE f = CreateFileA("planted-hid-loaded", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  return TRUE;
}

__declspec(dllexport) void HidD_GetHidGuid(GUID* guid) { ZeroMemory(guid, sizeof *guid); }
__declspec(dllexport) BOOLEAN HidD_GetAttributes(HANDLE device, void* attributes) {
  (void)device;
  (void)attributes;
  return FALSE;
}
__declspec(dllexport) BOOLEAN HidD_GetPreparsedData(HANDLE device, void* data) {
  (void)device;
  (void)data;
  return FALSE;
}
__declspec(dllexport) LONG HidP_GetCaps(void* data, void* caps) {
  (void)data;
  (void)caps;
  return (LONG)0xC0110001;
}
__declspec(dllexport) BOOLEAN HidD_FreePreparsedData(void* data) {
  (void)data;
  return FALSE;
}
