/* A stand-in for bcrypt.dll planted beside a program: when Windows loads it,
 * it leaves a marker file in the current folder. It offers no algorithm.
 * Built by scripts/ci_windows.sh. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE f = CreateFileA("planted-bcrypt-loaded", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  return TRUE;
}

__declspec(dllexport) LONG WINAPI
    BCryptOpenAlgorithmProvider(void** algorithm, LPCWSTR id, LPCWSTR implementation, ULONG flags) {
  (void)id;
  (void)implementation;
  (void)flags;
  *algorithm = NULL;
  return (LONG)0xC0000225; /* STATUS_NOT_FOUND */
}
__declspec(dllexport) LONG WINAPI BCryptCloseAlgorithmProvider(void* algorithm, ULONG flags) {
  (void)algorithm;
  (void)flags;
  return 0;
}
