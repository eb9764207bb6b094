/*
 * Writes files whose names other users may be able to tamper with. One path builds the content in
 * a fresh temporary and renames it into place; the other opens an existing or new file and checks
 * the descriptor before handing it out as a stream. Failures surface as exceptions, after the
 * temporary has been removed where one exists.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "posix/unique_fd.h"

namespace devsim {

using iap::UniqueFd;

namespace {

std::system_error Failure(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace

void ReplaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::string pattern = path.string() + ".tmp.XXXXXX";
  // mkostemp writes the chosen suffix into its argument, so it needs a mutable, NUL-terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw Failure(errno, "cannot create a temporary for " + path.string());
  const std::string temp(name.data());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may be partial, so `done` advances by what was taken. A result of 0 counts as EIO,
    // since retrying it could loop forever.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      throw Failure(err, "cannot write " + temp);
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw Failure(err, "rename to " + path.string());
  }
}

std::unique_ptr<std::FILE, FileCloser> OpenForAppending(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO planted under the name cannot hold the open.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0600));
  if (!fd) throw Failure(errno, path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Failure(errno, path.string());
  // The check uses the open descriptor, not the name, so swapping the file under the name
  // afterwards changes nothing.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    throw std::runtime_error(path.string() + ": not a regular file owned by this user");
  }
  // Setting O_APPEND alone drops O_NONBLOCK, which was needed just for the open.
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) throw Failure(errno, path.string());
  // On success the stream owns the descriptor, hence the release below; otherwise it would be
  // closed twice.
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd.get(), "a"));
  if (!file) throw Failure(errno, path.string());
  (void)fd.release();
  return file;
}

}  // namespace devsim
