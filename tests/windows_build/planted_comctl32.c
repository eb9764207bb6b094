/* A stand-in for comctl32.dll planted beside a program: when Windows loads
 * it, it leaves a marker file beside itself. Its two exports succeed
 * without registering any class. Built by scripts/ci_win32_window.sh. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    char marker[MAX_PATH + 32];
    DWORD n = GetModuleFileNameA(instance, marker, MAX_PATH);
    while (n > 0 && marker[n - 1] != '\\') --n;
    lstrcpyA(marker + n, "planted-comctl32-loaded");
    HANDLE f =
        CreateFileA(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  return TRUE;
}

__declspec(dllexport) void WINAPI InitCommonControls(void) {}
__declspec(dllexport) BOOL WINAPI InitCommonControlsEx(const void* controls) {
  (void)controls;
  return TRUE;
}
