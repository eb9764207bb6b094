#include "core/frame_trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <mutex>

#include "McuProgramIAPExt.h"
#include "platform/environment.h"
#include "core/library.h"
#include "platform/common/wide_file_name.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace iap {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::FILE* OpenForAppending(const char* path, bool sayWhy);

// A program that chooses its trace before the library's first use never has
// IAP_TRACE's file opened (or created) on its behalf.
constinit std::atomic<bool> traceChosen{false};

// Set up from IAP_TRACE on first use (a function-local static); from then on
// only SwitchFrameTrace changes it.
struct TraceFile {
  TraceFile() {
    if (traceChosen.load()) return;
    const char* path = LibrarySetting("IAP_TRACE");
    if (path == nullptr || *path == '\0') return;
    Use(OpenForAppending(path, true));
  }
  // Under `mu`, except in the constructor.
  void Use(std::FILE* opened) {
    file.reset(opened);
    // Line-buffered: a trace must hold every transfer up to a crash or a kill.
    if (file) std::setvbuf(file.get(), nullptr, _IOLBF, 4096);
    active.store(file != nullptr);
    error.store(0);
  }
  std::mutex mu;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::atomic<bool> active{false};  // `file` is open; read without `mu`
  std::atomic<int> error{0};
};

// Appending, and never inherited by a program the caller starts: a child
// writing into our trace would interleave foreign lines with ours.
std::FILE* OpenForAppending(const char* path, bool sayWhy) {
#ifdef _WIN32
  (void)sayWhy;
  return _wfopen(WideFileName(path).c_str(), L"aN");
#else
  // The trace may be asked for by a privileged caller in a directory others
  // can write: a link planted there must not aim its lines at another file
  // (nor create one where the link points), and a device node or someone
  // else's file is no trace. Judged on the descriptor, not on the name;
  // O_NONBLOCK keeps a planted FIFO without a reader from hanging the open.
  const int fd = ::open(
      path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  const int openErrno = errno;
  struct stat st {};
  const bool own = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_uid == ::geteuid() && ::fcntl(fd, F_SETFL, O_APPEND) == 0;
  std::FILE* f = own ? ::fdopen(fd, "a") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    // Only the variable's reader has no other way to hear of it.
    if (sayWhy) {
      std::fprintf(stderr, "IAP_TRACE: %s: %s; no trace is written\n", path,
                   fd < 0 ? std::strerror(openErrno) : "not a regular file owned by this user");
    }
  }
  return f;
#endif
}

TraceFile& Trace() {
  static TraceFile trace;
  return trace;
}

// A failed transfer is a device that went away when the link was hung up or
// reached end of file (the backend then leaves errno as it found it, zero) or
// the system says the device or its peer is gone; anything else is a refusal.
bool DeviceGone(int failureErrno) {
#ifdef _WIN32
  (void)failureErrno;
  return false;
#else
  switch (failureErrno) {
    case 0:
    case ENODEV:
    case ENXIO:
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN: return true;
    default: return false;
  }
#endif
}

const char* StatusWord(TransferResult result, int failureErrno) {
  switch (result) {
    case TransferOk: return "ok";
    case TransferNoDevice: return "no-link";
    case TransferTimeout: return "timeout";
    case TransferWaitFailed: return "wait-failed";
    case TransferFailed: return DeviceGone(failureErrno) ? "gone" : "refused";
  }
  return "refused";
}

int ExtStatus(TransferResult result, int failureErrno) {
  switch (result) {
    case TransferOk: return IAPEXT_XFER_OK;
    case TransferNoDevice: return IAPEXT_XFER_NO_LINK;
    case TransferTimeout: return IAPEXT_XFER_TIMEOUT;
    case TransferWaitFailed: return IAPEXT_XFER_REFUSED;
    case TransferFailed: return DeviceGone(failureErrno) ? IAPEXT_XFER_GONE : IAPEXT_XFER_REFUSED;
  }
  return IAPEXT_XFER_REFUSED;
}

}  // namespace

void StartFrameTrace() { (void)Trace(); }

void ForgoTraceVariable() { traceChosen.store(true); }

bool SwitchFrameTrace(const char* path) {
  ForgoTraceVariable();
  TraceFile& trace = Trace();
  std::FILE* opened = nullptr;
  if (path != nullptr && *path != '\0') {
    opened = OpenForAppending(path, false);
    if (opened == nullptr) {
      // No line may go on to a file the caller has moved away from.
      std::lock_guard lock(trace.mu);
      trace.Use(nullptr);
      return false;
    }
  }
  std::lock_guard lock(trace.mu);
  trace.Use(opened);
  return true;
}

std::string FormatTraceLine(double seconds, TraceDirection direction, const std::string& linkPath,
                            const std::uint8_t* report, std::size_t length, TransferResult result,
                            int failureErrno) {
  char number[48];
  std::snprintf(number, sizeof number, "%.6f", seconds);
  std::string line = number;
  line += direction == TraceDirection::Sent ? " send " : " recv ";
  line += StatusWord(result, failureErrno);
  line += ' ';
  // The path is one field: blanks and control bytes (a device or a virtual
  // bus can name itself anything) are written as %XX.
  if (linkPath.empty()) line += '-';
  for (const char c : linkPath) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || byte == '%') {
      std::snprintf(number, sizeof number, "%%%02X", byte);
      line += number;
    } else {
      line += c;
    }
  }
  // A receive that failed brought no report.
  const bool withBytes =
      report != nullptr && (direction == TraceDirection::Sent || result == TransferOk);
  const std::size_t shown = withBytes ? length : 0;
  line += ' ' + std::to_string(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    std::snprintf(number, sizeof number, " %02x", report[i]);
    line += number;
  }
  return line;
}

void RecordTransfer(TraceDirection direction, const std::string& linkPath,
                    const std::uint8_t* report, std::size_t length, TransferResult result,
                    int failureErrno) {
  Library::Instance().LastTransferStatus().store(ExtStatus(result, failureErrno));
  TraceFile& trace = Trace();
  if (!trace.active.load()) return;
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::string line =
      FormatTraceLine(now, direction, linkPath, report, length, result, failureErrno) + "\n";
  std::lock_guard lock(trace.mu);
  if (!trace.file) return;
  // A full disk or a file size limit must never fail a transfer: the trace
  // stops at its first failed write (told by IapExt_TraceError), the
  // transfers go on.
  errno = 0;
  if (std::fputs(line.c_str(), trace.file.get()) < 0 || std::ferror(trace.file.get())) {
    const int why = errno != 0 ? errno : EIO;
    trace.active.store(false);
    trace.file.reset();
    trace.error.store(why);
  }
}

int TraceError() { return Trace().error.load(); }

}  // namespace iap
