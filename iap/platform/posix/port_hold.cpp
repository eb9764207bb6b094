#include "posix/port_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/port_hold_name.h"
#include "posix/flock_claim.h"
#include "posix/unique_fd.h"

namespace iap {

namespace {

class FlockPortHold final : public PortHold {
 public:
  explicit FlockPortHold(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the existing lock file read-only (flock needs no write access, and a
// file another user made in a shared sticky folder cannot be opened for
// creation); creates it when missing and `create`.
UniqueFd OpenLockFile(const std::string& folder, const std::string& port, bool create) {
  const std::string path = folder + "/" + PortHoldFileName(port);
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd) return IsRegularFile(fd.get()) ? std::move(fd) : UniqueFd();
    if (errno != ENOENT || !create) return UniqueFd();
    fd.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) {
      // Readable by every user whatever the umask: they only lock it.
      ::fchmod(fd.get(), 0644);
      return fd;
    }
    if (errno != EEXIST) return UniqueFd();
  }
  return UniqueFd();
}

}  // namespace

std::unique_ptr<PortHold> HoldPortIn(const std::string& folder, const std::string& port,
                                     HidDevice::Claim& outcome, long& holderPid) {
  holderPid = 0;
  outcome = HidDevice::Claim::Unavailable;
  UniqueFd fd = OpenLockFile(folder, port, true);
  if (!fd) return nullptr;
  switch (ClaimExclusive(fd.get())) {
    case ClaimOutcome::Claimed: outcome = HidDevice::Claim::Taken; break;
    case ClaimOutcome::Held:
      outcome = HidDevice::Claim::Held;
      holderPid = FlockHolderPid(fd.get());
      return nullptr;
    case ClaimOutcome::Failed: return nullptr;
  }
  return std::make_unique<FlockPortHold>(std::move(fd));
}

HidDevice::Claim ProbePortIn(const std::string& folder, const std::string& port, long& holderPid) {
  holderPid = 0;
  UniqueFd fd = OpenLockFile(folder, port, false);
  if (!fd) return HidDevice::Claim::Taken;
  // /proc/locks names a holder without a lock being taken, so a look never
  // makes the holder's own attempt fail.
  if (const std::optional<bool> listed = FlockListed(fd.get(), holderPid)) {
    return *listed ? HidDevice::Claim::Held : HidDevice::Claim::Taken;
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return HidDevice::Claim::Taken;
    if (errno != EINTR)
      return errno == EWOULDBLOCK ? HidDevice::Claim::Held : HidDevice::Claim::Taken;
  }
}

}  // namespace iap
