// A file descriptor owned by one object and closed exactly once. The C
// runtime of Windows numbers its files the same way, so the virtual bus's
// attribute reader uses this type there too.
#pragma once

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <utility>

namespace iap {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership; a negative value (a failed open) owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // -1 when nothing is owned.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) Close(fd_);
    fd_ = fd;
  }

 private:
#if defined(_WIN32)
  static void Close(int fd) noexcept { ::_close(fd); }
#else
  static void Close(int fd) noexcept { ::close(fd); }
#endif

  int fd_ = -1;
};

}  // namespace iap
