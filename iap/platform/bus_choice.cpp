#include "bus_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace iap {

BusChoice ChooseBus() {
  const char* dir = std::getenv("IAP_VHID_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  struct stat st {};
  // The directory is listed and its sockets reached: it must be searchable
  // and readable, not merely present.
  const bool usable = ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, R_OK | X_OK) == 0;
  return {usable ? BusChoice::Kind::Virtual : BusChoice::Kind::Unusable, dir};
}

}  // namespace iap
