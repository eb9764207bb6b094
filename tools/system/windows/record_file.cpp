// The record file on Windows: appends under LockFileEx, FlushFileBuffers.
#include <windows.h>

#include <string>
#include <system_error>
#include <thread>

#include "device_record.h"
#include "file_io.h"

namespace kez::cli {

namespace {

std::string Reason(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

std::string Duration(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                  : std::to_string(wait.count()) + " ms";
}

class WindowsRecordFile final : public RecordFile {
 public:
  explicit WindowsRecordFile(HANDLE file) : file_(file) {}
  ~WindowsRecordFile() override { ::CloseHandle(file_); }

  bool Append(const std::string& line, std::chrono::milliseconds lockWait,
              std::string& error) override {
    // The lock is asked for without blocking, so the wait stays bounded.
    const auto deadline = std::chrono::steady_clock::now() + lockWait;
    OVERLAPPED whole{};
    while (!::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                         MAXDWORD, &whole)) {
      const DWORD why = ::GetLastError();
      if (why != ERROR_LOCK_VIOLATION && why != ERROR_IO_PENDING) {
        error = Reason(why);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error = "another process held its lock for more than " + Duration(lockWait);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      whole = OVERLAPPED{};
    }
    const bool ok = AppendLocked(line, error);
    whole = OVERLAPPED{};
    ::UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    return ok;
  }

 private:
  bool AppendLocked(const std::string& line, std::string& error) {
    std::string text;
    // A writer that died mid-line left its last line open: ours starts anew.
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_, &size)) {
      error = Reason(::GetLastError());
      return false;
    }
    if (size.QuadPart > 0) {
      OVERLAPPED at{};
      const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart - 1);
      at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(last >> 32);
      char byte = '\n';
      DWORD got = 0;
      if (::ReadFile(file_, &byte, 1, &got, &at) && got == 1 && byte != '\n') text = "\n";
    }
    text += line;
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD wrote = 0;
      // The handle only appends: every write lands at the end.
      if (!::WriteFile(file_, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote,
                       nullptr) ||
          wrote == 0) {
        return CutBack(size, ::GetLastError(), error);
      }
      done += wrote;
    }
    if (!::FlushFileBuffers(file_)) return CutBack(size, ::GetLastError(), error);
    return true;
  }

  // A line is whole or not there: what a short or failed write left goes
  // (the lock is still held). The handle only appends, so a second one of
  // the same file is asked for to cut it.
  bool CutBack(LARGE_INTEGER length, DWORD why, std::string& error) {
    error = Reason(why);
    const HANDLE writer = ::ReOpenFile(file_, GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writer != INVALID_HANDLE_VALUE) {
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile = length;
      if (::SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end)) {
        ::FlushFileBuffers(writer);
      }
      ::CloseHandle(writer);
    }
    return false;
  }

  HANDLE file_;
};

}  // namespace

std::unique_ptr<RecordFile> RecordFile::Open(const std::filesystem::path& path,
                                             std::string& error) {
  const std::string name = DisplayName(path, true);
  // Append-only access (no FILE_WRITE_DATA); a reparse point (a link) is
  // opened as itself and refused, never followed.
  const HANDLE file = ::CreateFileW(
      path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = name + ": " + Reason(::GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::string problem;
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)) {
    problem = "not a regular file";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    problem = "Is a directory";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    problem = "a symbolic link; not written through";
  }
  if (!problem.empty()) {
    ::CloseHandle(file);
    error = name + ": " + problem;
    return nullptr;
  }
  return std::make_unique<WindowsRecordFile>(file);
}

}  // namespace kez::cli
