// File descriptors owned through std::unique_ptr, closed exactly once.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>

namespace devsim {

// A descriptor that behaves as the "pointer" of a unique_ptr: -1 is null.
struct FdHandle {
  int fd = -1;
  FdHandle() = default;
  FdHandle(int value) : fd(value) {}  // NOLINT: implicit so unique_ptr can take an int
  FdHandle(std::nullptr_t) {}
  explicit operator bool() const { return fd >= 0; }
  friend bool operator==(FdHandle a, FdHandle b) { return a.fd == b.fd; }
  friend bool operator==(FdHandle a, std::nullptr_t) { return a.fd < 0; }
};

struct FdCloser {
  using pointer = FdHandle;
  void operator()(FdHandle h) const { ::close(h.fd); }
};

using UniqueFd = std::unique_ptr<int, FdCloser>;

inline int Raw(const UniqueFd& fd) { return fd ? fd.get().fd : -1; }

}  // namespace devsim
