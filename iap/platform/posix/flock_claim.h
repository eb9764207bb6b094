// A device link's claim across processes: a non-blocking exclusive flock on
// a descriptor of the interface. flock belongs to the open file description,
// so it ends when the link's descriptor is closed (or the process ends) and
// never reaches programs that open the node without locking it.
#pragma once

#include <optional>

namespace iap {

enum class ClaimOutcome {
  Claimed,  // this descriptor now holds the claim
  Held,     // another open file description holds it
  Failed,   // the system could not take the lock for another reason
};

ClaimOutcome ClaimExclusive(int fd);

// The process id that holds a flock on the file behind `fd`, as /proc/locks
// tells it (an inode's holder is listed with its device and inode number);
// 0 when unknown.
long FlockHolderPid(int fd);

// Whether /proc/locks lists a flock on the file behind `fd`, without taking
// one (holderPid as above); nullopt when /proc/locks cannot be read.
std::optional<bool> FlockListed(int fd, long& holderPid);

}  // namespace iap
