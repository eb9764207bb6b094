// KEZ_IAPTool: the firmware upgrade window.
#include "app/qt/kez_iaptool_app.h"

int main(int argc, char** argv) {
  kez::CKEZ_IAPToolApp app(argc, argv);
  return app.InitInstance();
}
