// KEZ_IAPTool.exe: the firmware upgrade window on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>

#include "kez_iaptool_dlg.h"
#include "resources.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // DLLs loaded from now on come from System32 or beside the program, never
  // from the current folder or PATH.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  kez::PackageState state;
  kez::LibraryIapApi iap;
  kez::win32::CKEZ_IAPToolDlg dialog(instance, state, iap, kez::EmbeddedResources(),
                                     GetSystemDefaultLangID());
  if (dialog.Create() == nullptr) return 1;
  const int code = dialog.Run();
  if (dialog.Core().Upgrade().WorkerActive.load() != 0) {
    // A worker still runs (perhaps in a message box): end the process now
    // rather than pull its objects away from under it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
