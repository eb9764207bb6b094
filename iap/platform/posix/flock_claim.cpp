#include "flock_claim.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace iap {

ClaimOutcome ClaimExclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ClaimOutcome::Claimed;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? ClaimOutcome::Held : ClaimOutcome::Failed;
  }
}

std::optional<bool> FlockListed(int fd, long& holderPid) {
  holderPid = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  char wanted[64];
  // The kernel prints the inode's file system device as two hex fields.
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));

  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::string line;
  while (std::getline(locks, line)) {
    // "7: FLOCK  ADVISORY  WRITE 4242 00:05:1093 0 EOF"; a waiter's line has
    // "->" after the number and holds nothing.
    std::istringstream fields(line);
    std::string number, type, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> type) || type != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    if (where == wanted) {
      holderPid = pid > 0 ? pid : 0;
      return true;
    }
  }
  return false;
}

long FlockHolderPid(int fd) {
  long pid = 0;
  FlockListed(fd, pid);
  return pid;
}

}  // namespace iap
