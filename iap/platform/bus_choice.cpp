#include "bus_choice.h"

#include <cstdlib>

#include "environment.h"
#if defined(_WIN32)
#include <filesystem>
#include <system_error>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace iap {

BusChoice ChooseBus() {
  const char* dir = LibrarySetting("IAP_VHID_DIR");
  return ChooseBus(dir != nullptr ? dir : "");
}

BusChoice ChooseBus(const std::string& directory) {
  if (directory.empty()) return {};
  const char* dir = directory.c_str();
#if defined(_WIN32)
  std::error_code ec;
  const bool usable = std::filesystem::is_directory(dir, ec);
#else
  struct stat st {};
  // The directory is listed and its sockets reached: it must be searchable
  // and readable, not merely present.
  const bool usable =
      ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, R_OK | X_OK) == 0;
#endif
  return {usable ? BusChoice::Kind::Virtual : BusChoice::Kind::Unusable, directory};
}

}  // namespace iap
