#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "cli_words.h"
#include "text_safety.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kez::cli {

namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string Reason(int error) { return ErrnoText(error); }

std::string TooLong(const std::string& name, std::uintmax_t maxSize) {
  return name + ": longer than the " + std::to_string(maxSize) + " bytes allowed";
}

// Reads to the end, at most maxSize bytes; a longer stream is refused rather
// than cut short.
std::optional<std::vector<std::uint8_t>> ReadStream(std::FILE* in, const std::string& name,
                                                    std::uintmax_t maxSize, std::string& error) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
    if (bytes.size() + got > maxSize) {
      error = TooLong(name, maxSize);
      return std::nullopt;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < chunk.size()) break;
  }
  if (std::ferror(in)) {
    error = name + ": " + Reason(errno);
    return std::nullopt;
  }
  return bytes;
}

// Opens a file for reading only when it is a regular file. On Linux the file
// is opened first and then looked at (non-blocking, so a FIFO cannot hold us),
// so nothing can swap it in between.
File OpenRegularFile(const fs::path& path, const std::string& name, std::uintmax_t maxSize,
                     std::string& error) {
#ifdef _WIN32
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    error = name + ": " + ec.message();
    return nullptr;
  }
  if (fs::is_directory(status)) {
    error = name + ": " + Reason(EISDIR);
    return nullptr;
  }
  if (!fs::is_regular_file(status)) {
    error = name + ": not a regular file";
    return nullptr;
  }
  if (fs::file_size(path, ec) > maxSize && !ec) {
    error = TooLong(name, maxSize);
    return nullptr;
  }
  File file(_wfopen(path.c_str(), L"rbN"));
  if (!file) error = name + ": " + Reason(errno);
  return file;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = name + ": " + Reason(errno);
    return nullptr;
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = Reason(errno);
  } else if (S_ISDIR(st.st_mode)) {
    problem = Reason(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > maxSize) {
    error = TooLong(name, maxSize);
    ::close(fd);
    return nullptr;
  }
  if (!problem.empty()) {
    error = name + ": " + problem;
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  File file(::fdopen(fd, "rb"));
  if (!file) {
    error = name + ": " + Reason(errno);
    ::close(fd);
  }
  return file;
#endif
}

void BinaryMode(std::FILE* stream) {
#ifdef _WIN32
  _setmode(_fileno(stream), _O_BINARY);
#else
  (void)stream;
#endif
}

// Writes everything and flushes it to the file, or says why not.
bool WriteAll(std::FILE* out, std::span<const std::uint8_t> bytes, const std::string& name,
              std::string& error) {
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fflush(out) != 0) {
    error = name + ": " + (errno != 0 ? Reason(errno) : std::string("cannot be written"));
    return false;
  }
  return true;
}

// A new file that nobody else has had a chance to name first. `mode` is the
// permissions it starts with (before the umask).
std::FILE* CreateExclusively(const fs::path& path, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  return _wfopen(path.c_str(), L"wbN");
#else
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
      static_cast<mode_t>(mode));
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
#endif
}

// What is at the destination's name now, and so how it is written.
struct Destination {
  enum class Kind { Missing, Regular } kind = Kind::Missing;
  unsigned mode = 0666;  // a replaced regular file's permissions are kept
  std::string problem;   // set when it must not be written at all
};

// Only a regular file (or nothing) is replaced. A FIFO would hold the tool
// until someone reads it, and a device would take the image as it is.
constexpr char kNotRegular[] = "not a regular file; only a regular file is written";

#ifdef _WIN32
Destination Examine(const fs::path& path) {
  Destination d;
  std::error_code ec;
  const fs::file_status existing = fs::status(path, ec);
  if (fs::is_directory(existing)) {
    d.problem = Reason(EISDIR);
  } else if (fs::is_regular_file(existing)) {
    d.kind = Destination::Kind::Regular;
  } else if (fs::exists(existing)) {
    d.problem = kNotRegular;
  }
  return d;
}
#else
// Decided on a descriptor, never on the name: the name is looked at once
// without following a link (O_PATH opens nothing for reading or writing, so
// neither a FIFO nor a device sees an open, and nothing can block).
Destination Examine(const fs::path& path) {
  Destination d;
  const int at = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (at < 0) {
    if (errno != ENOENT) d.problem = Reason(errno);
    return d;
  }
  struct stat st {};
  if (::fstat(at, &st) != 0) {
    d.problem = Reason(errno);
  } else if (S_ISLNK(st.st_mode)) {
    // A link is replaced by the new file, never written through: a link to
    // a disk planted where a privileged caller writes must not take the
    // image. One to something other than a file is refused outright.
    const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NONBLOCK);
    struct stat ts {};
    if (target >= 0 && ::fstat(target, &ts) == 0 && !S_ISREG(ts.st_mode))
      d.problem = "a symbolic link to something that is not a regular file; not written through it";
    if (target >= 0) ::close(target);
  } else if (S_ISDIR(st.st_mode)) {
    d.problem = Reason(EISDIR);
  } else if (S_ISREG(st.st_mode)) {
    d.kind = Destination::Kind::Regular;
    d.mode = st.st_mode & 0777;
  } else {
    d.problem = kNotRegular;
  }
  ::close(at);
  return d;
}
#endif

}  // namespace

std::string ErrnoText(int error) {
  std::string text = std::generic_category().message(error);
  if (error == EMFILE || error == ENFILE) {
    text += Say({" (raise the limit of open files, e.g. with ulimit -n)",
                 "（请提高打开文件数的上限，例如用 ulimit -n）"});
  }
  return text;
}

bool IsStandardStream(const fs::path& path) { return path == "-"; }

fs::path PathFromUtf8(const std::string& utf8) {
#ifdef _WIN32
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  }
  return fs::path(std::move(wide));
#else
  return fs::path(utf8);
#endif
}

std::string PathToUtf8(const fs::path& path) {
#ifdef _WIN32
  // path::string() would go through the ANSI code page, and throws for a
  // name it cannot hold.
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                          nullptr, nullptr);
  }
  return utf8;
#else
  return path.string();
#endif
}

std::string DisplayName(const fs::path& path, bool output) {
  if (IsStandardStream(path)) return output ? "standard output" : "standard input";
  return PrintableText(PathToUtf8(path));
}

std::string DisplayName(const std::string& utf8Name, bool output) {
  return DisplayName(PathFromUtf8(utf8Name), output);
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& utf8Name,
                                                       std::uintmax_t maxSize, std::string& error) {
  return ReadWholeFile(PathFromUtf8(utf8Name), maxSize, error);
}

bool WriteFileAtomically(const std::string& utf8Name, std::span<const std::uint8_t> bytes,
                         std::string& error) {
  return WriteFileAtomically(PathFromUtf8(utf8Name), bytes, error);
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path, std::uintmax_t maxSize,
                                                       std::string& error) {
  const std::string name = DisplayName(path, false);
  if (IsStandardStream(path)) {
    BinaryMode(stdin);
    return ReadStream(stdin, name, maxSize, error);
  }
  File file = OpenRegularFile(path, name, maxSize, error);
  if (!file) return std::nullopt;
  return ReadStream(file.get(), name, maxSize, error);
}

bool WriteFileAtomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                         std::string& error) {
  const std::string name = DisplayName(path, true);
  if (IsStandardStream(path)) {
    BinaryMode(stdout);
    return WriteAll(stdout, bytes, name, error);
  }

  Destination destination = Examine(path);
  if (!destination.problem.empty()) {
    error = name + ": " + destination.problem;
    return false;
  }
  std::random_device entropy;
  // Built from the path's own characters: a name in any language stays whole.
  fs::path temporaryName(".");
  temporaryName += path.filename();
  temporaryName += "." + std::to_string(entropy()) + ".tmp";
  const fs::path temporary = path.parent_path() / temporaryName;
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  {
    File out(CreateExclusively(temporary, destination.mode));
    if (!out) {
      error = name + ": " + Reason(errno);
      return false;
    }
    if (!WriteAll(out.get(), bytes, name, error)) {
      out.reset();
      discard();
      return false;
    }
#ifndef _WIN32
    // The file replaced keeps its permissions (the umask applies to new
    // files only); set-id bits are never carried over to new contents.
    if (destination.kind == Destination::Kind::Regular &&
        ::fchmod(::fileno(out.get()), static_cast<mode_t>(destination.mode)) != 0) {
      error = name + ": " + Reason(errno);
      out.reset();
      discard();
      return false;
    }
    // On the disk before it takes the name: a crash must not leave an
    // empty file where the last good one was.
    if (::fsync(::fileno(out.get())) != 0 && errno != EINVAL) {
      error = name + ": " + Reason(errno);
      out.reset();
      discard();
      return false;
    }
#endif
    if (std::fclose(out.release()) != 0) {
      error = name + ": " + Reason(errno);
      discard();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    discard();
    error = name + ": " + ec.message();
    return false;
  }
  return true;
}

bool WriteNewFile(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode,
                  std::string& error) {
  const std::string name = DisplayName(path, true);
  File out(CreateExclusively(path, mode));
  if (!out) {
    error =
        name + ": " +
        (errno == EEXIST ? std::string("already exists; nothing was overwritten") : Reason(errno));
    return false;
  }
  bool ok = WriteAll(out.get(), bytes, name, error);
#ifndef _WIN32
  if (ok && ::fsync(::fileno(out.get())) != 0 && errno != EINVAL) {
    error = name + ": " + Reason(errno);
    ok = false;
  }
#endif
  if (std::fclose(out.release()) != 0 && ok) {
    error = name + ": " + Reason(errno);
    ok = false;
  }
  if (!ok) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return ok;
}

}  // namespace kez::cli
