#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "hid_backend.h"
#include "vhid/vhid_backend.h"
#if defined(_WIN32)
#include "windows/windows_native.h"
#else
#include "linux/linux_backend.h"
#endif

namespace iap {

std::unique_ptr<HidBackend> CreateDefaultBackend() {
  // The virtual bus replaces the native one entirely, so that tests and
  // demonstrations never touch real devices.
  if (const char* dir = std::getenv("IAP_VHID_DIR")) {
    std::error_code ec;
    if (*dir != '\0' && std::filesystem::is_directory(dir, ec)) return CreateVhidBackend(dir);
  }
#if defined(_WIN32)
  return CreateWindowsNativeBackend();
#else
  return CreateLinuxBackend();
#endif
}

}  // namespace iap
