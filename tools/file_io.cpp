#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "text_safety.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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

std::string Reason(int error) { return std::generic_category().message(error); }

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

std::FILE* OpenForWriting(const fs::path& path, bool exclusive) {
#ifdef _WIN32
  return _wfopen(path.c_str(), exclusive ? L"wbN" : L"wbN");
#else
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CLOEXEC | O_NOCTTY | (exclusive ? O_CREAT | O_EXCL : O_TRUNC),
                        0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
#endif
}

}  // namespace

bool IsStandardStream(const fs::path& path) { return path == "-"; }

std::string DisplayName(const fs::path& path, bool output) {
  if (IsStandardStream(path)) return output ? "standard output" : "standard input";
  return PrintableText(path.string());
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path,
                                                       std::uintmax_t maxSize, std::string& error) {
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

  std::error_code ec;
  const fs::file_status existing = fs::status(path, ec);
  if (fs::is_directory(existing)) {
    error = name + ": " + Reason(EISDIR);
    return false;
  }
  // A FIFO or a device is written into, never renamed over: replacing
  // /dev/null (or a reader's pipe) with a regular file is never what was meant.
  if (fs::exists(existing) && !fs::is_regular_file(existing)) {
    File out(OpenForWriting(path, false));
    if (!out) {
      error = name + ": " + Reason(errno);
      return false;
    }
    if (!WriteAll(out.get(), bytes, name, error)) return false;
    if (std::fclose(out.release()) != 0) {
      error = name + ": " + Reason(errno);
      return false;
    }
    return true;
  }

  std::random_device entropy;
  const fs::path temporary =
      path.parent_path() /
      ("." + path.filename().string() + "." + std::to_string(entropy()) + ".tmp");
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  {
    File out(OpenForWriting(temporary, true));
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
  fs::rename(temporary, path, ec);
  if (ec) {
    discard();
    error = name + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace kez::cli
