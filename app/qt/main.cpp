// KEZ_IAPTool: the firmware upgrade window.
#include <cstdio>
#include <cstring>

#include "kez_iaptool_app.h"

namespace {

constexpr const char* kUsage =
    "Usage: KEZ_IAPTool [QT-OPTION]...\n"
    "Upgrades the firmware of the keyboard (images A and B) and of its USB receiver\n"
    "(the dongle) from the package built into the program, in one small window.\n"
    "Plug the device in; Start (or the space bar) runs the whole upgrade. The close\n"
    "button or Escape ends the program.\n"
    "\n"
    "Options:\n"
    "  --help       display this help and exit\n"
    "  --version    output version information and exit\n"
    "\n"
    "The toolkit's own options (for example -platform NAME, -display DISPLAY) are\n"
    "accepted as well.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before the toolkit starts, so that they work without a display.
  for (int i = 1; i < argc; ++i) {
    // Matches whole arguments at any position, and the first match wins: "--version --help" prints
    // only the version and returns 0.
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("KEZ_IAPTool %s\n", KEZ_TOOL_VERSION);
      return 0;
    }
  }
  // QApplication keeps a reference to argc and removes the options it recognises, so argc and argv
  // must outlive app; as parameters of main they do. Arguments the loop did not match are passed
  // on unchecked.
  kez::CKEZ_IAPToolApp app(argc, argv);
  return app.InitInstance();
}
