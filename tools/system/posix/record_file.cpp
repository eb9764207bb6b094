// The record file on POSIX systems: O_APPEND writes under flock, fsync.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "device_record.h"
#include "file_io.h"

namespace kez::cli {

namespace {

std::string Reason(int error) { return ErrnoText(error); }

std::string Duration(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                  : std::to_string(wait.count()) + " ms";
}

class PosixRecordFile final : public RecordFile {
 public:
  explicit PosixRecordFile(int fd) : fd_(fd) {}
  ~PosixRecordFile() override { ::close(fd_); }

  bool Append(const std::string& line, std::chrono::milliseconds lockWait,
              std::string& error) override {
    // The lock is asked for without blocking, so the wait stays bounded.
    const auto deadline = std::chrono::steady_clock::now() + lockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error = Reason(errno);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error = "another process held its lock for more than " + Duration(lockWait);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ok = AppendLocked(line, error);
    ::flock(fd_, LOCK_UN);
    return ok;
  }

 private:
  bool AppendLocked(const std::string& line, std::string& error) {
    std::string text;
    // A writer that died mid-line left its last line open: ours starts anew.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      error = Reason(errno);
      return false;
    }
    if (st.st_size > 0) {
      char last = '\n';
      if (::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n";
    }
    text += line;
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return CutBack(st.st_size, errno, error);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_) != 0) return CutBack(st.st_size, errno, error);
    return true;
  }

  // A line is whole or not there: what a short or failed write left goes
  // (the lock is still held, so nobody wrote after it).
  bool CutBack(off_t length, int why, std::string& error) {
    error = Reason(why);
    if (::ftruncate(fd_, length) == 0) ::fsync(fd_);
    return false;
  }

  int fd_;
};

}  // namespace

std::unique_ptr<RecordFile> RecordFile::Open(const std::filesystem::path& path,
                                             std::string& error) {
  const std::string name = DisplayName(path, true);
  // Read too, for the last byte. Judged by what was opened, never through a
  // link; non-blocking so a FIFO named as the record cannot hold us. Only
  // its owner may read a new file: whoever can open it can hold its lock.
  const int fd =
      ::open(path.c_str(),
             O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    // ENXIO: a FIFO nobody reads (or a device), refused without waiting.
    error = name + ": " +
            (errno == ELOOP   ? std::string("a symbolic link; not written through")
             : errno == ENXIO ? std::string("not a regular file")
                              : Reason(errno));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int why = errno;
    error = name + ": " +
            (S_ISDIR(st.st_mode) ? Reason(EISDIR)
             : st.st_mode != 0   ? "not a regular file"
                                 : Reason(why));
    ::close(fd);
    return nullptr;
  }
  // Files of the kernel's own (/proc, /sys) look regular but refuse what is
  // written: an empty write asks without changing anything.
  if (::write(fd, "", 0) < 0) {
    error = name + ": " + Reason(errno);
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A file made just now is on disk with its name, not only its lines.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::make_unique<PosixRecordFile>(fd);
}

}  // namespace kez::cli
