// CKEZ_IAPToolApp: the process's application object. Owns the package state,
// the device library's adapter and the main dialog, and runs the dialog until
// it ends.
#pragma once

#include <QApplication>

#include <memory>

#include "package_state.h"
#include "iap_api.h"

namespace kez {

class CKEZ_IAPToolDlg;

class CKEZ_IAPToolApp {
 public:
  CKEZ_IAPToolApp(int& argc, char** argv);
  ~CKEZ_IAPToolApp();
  CKEZ_IAPToolApp(const CKEZ_IAPToolApp&) = delete;
  CKEZ_IAPToolApp& operator=(const CKEZ_IAPToolApp&) = delete;

  // Sets the dialog up, shows it and runs until it ends. Returns the exit
  // code; when the window is closed during an upgrade the process ends here
  // without unwinding, since the worker still uses the objects above.
  int InitInstance();

 private:
  QApplication app_;
  PackageState state_;
  LibraryIapApi iap_;
  std::unique_ptr<CKEZ_IAPToolDlg> dialog_;
};

}  // namespace kez
