/* Tells the running KEZ_IAPTool window that it now sits on a monitor of
 * another scale, as Windows does when the window is moved there
 * (WM_DPICHANGED); Wine has one DPI for every monitor and never sends it.
 * No suggested rectangle is passed (a pointer means nothing in another
 * process), so the window keeps its top-left corner.
 *   send_dpi_change.exe DPI      exit 0 when a window took the message */
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

static HWND found;

static BOOL CALLBACK Visit(HWND window, LPARAM unused) {
  (void)unused;
  wchar_t name[64];
  DWORD pid = 0;
  if (!IsWindowVisible(window) || GetClassNameW(window, name, 64) == 0 ||
      wcscmp(name, L"#32770") != 0) {
    return TRUE;
  }
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == NULL) return TRUE;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  const BOOL named = QueryFullProcessImageNameW(process, 0, image, &size);
  CloseHandle(process);
  if (named && size >= 15 && _wcsicmp(image + size - 15, L"KEZ_IAPTool.exe") == 0) {
    found = window;
    return FALSE;
  }
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int dpi = atoi(argv[1]);
  if (dpi < 48 || dpi > 480) return 2;
  EnumWindows(Visit, 0);
  if (found == NULL) return 1;
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(found, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0, SMTO_ABORTIFHUNG, 10000,
                           &result)) {
    return 1;
  }
  return 0;
}
