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
#include "user_texts.h"

namespace {

// The common controls (the progress bar's class). comctl32 is not a known
// DLL, so it is never imported at load time, where a copy beside the program
// would win: the manifest's dependency sends the name to version 6 in the
// side-by-side store, and the search is confined to System32 besides.
bool InitCommonControlsFromSystem() {
  const HMODULE comctl32 = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (comctl32 == nullptr) return false;
  using InitProc = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  const auto init = reinterpret_cast<InitProc>(
      reinterpret_cast<void*>(GetProcAddress(comctl32, "InitCommonControlsEx")));
  const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  return init != nullptr && init(&controls) != FALSE;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // DLLs loaded from now on come from System32 or beside the program, never
  // from the current folder or PATH.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  // The manifest asks for per-monitor (v2) awareness; a system that did not
  // take it from there gets it here (where the manifest did, this fails and
  // changes nothing).
  using SetAwareness = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (const auto setAwareness = reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
    setAwareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  // Without the progress bar's class the dialog cannot be made; say so
  // rather than vanish.
  if (!InitCommonControlsFromSystem()) {
    const bool chinese = kez::IsChinesePrcLangId(GetSystemDefaultLangID());
    const std::wstring text =
        kez::win32::Widen(kez::InLanguage(kez::msg::kCommonControlsMissing, chinese));
    MessageBoxW(nullptr, text.c_str(), L"KEZ_IAPTool", MB_OK | MB_ICONERROR);
    return 1;
  }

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
