#include <sys/stat.h>

#include <cstdlib>

#include "hid_backend.h"
#include "linux/linux_backend.h"
#include "vhid/vhid_backend.h"

namespace iap {

std::unique_ptr<HidBackend> CreateDefaultBackend() {
  // The virtual bus replaces the native one entirely, so that tests and
  // demonstrations never touch real devices.
  if (const char* dir = std::getenv("IAP_VHID_DIR")) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return CreateVhidBackend(dir);
  }
  return CreateLinuxBackend();
}

}  // namespace iap
