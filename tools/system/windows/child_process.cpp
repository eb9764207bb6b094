// The bench's process seam on Windows: CreateProcess with pipes, every child
// in one job object that ends them all should this process end first, and
// interrupts handed on as lines on each child's stdin (a console's Ctrl-C
// cannot be sent to a process group of its own, and a child in the
// console's group would take every Ctrl-C itself).
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "console.h"
#include "notice_source.h"

namespace kez::cli {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  // The program's arguments are UTF-8 (wmain converted them once).
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  }
  return wide;
}

std::string Narrow(const std::wstring& wide, UINT codePage) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  }
  return text;
}

// One argument as the C runtime's command-line parser takes it back:
// quoted, with the backslashes before a quote doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The job every child is put in: closed with this process's last handle
// (its end, however it comes), it ends every child still running.
HANDLE ChildrenJob() {
  static HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return h;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(h);
      return HANDLE{nullptr};
    }
    return h;
  }();
  return job;
}

}  // namespace

struct ChildProcess::Os {
  Handle process;
  Handle in;  // the write end of the child's stdin
  Handle out;
  Handle err;
  DWORD pid = 0;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : os_(std::make_unique<Os>()) {
  if (argv.empty()) return;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr,
         errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) {
    startError_ = static_cast<int>(GetLastError());
    return;
  }
  Handle childIn(inRead), parentIn(inWrite);
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    startError_ = static_cast<int>(GetLastError());
    return;
  }
  Handle parentOut(outRead), childOut(outWrite);
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    startError_ = static_cast<int>(GetLastError());
    return;
  }
  Handle parentErr(errRead), childErr(errWrite);
  // The parent's ends stay here.
  for (HANDLE h : {inWrite, outRead, errRead}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

  // Only the three pipe ends are inherited, whatever else is inheritable.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  HANDLE inherited[] = {inRead, outWrite, errWrite};
  const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = inRead;
  info.StartupInfo.hStdOutput = outWrite;
  info.StartupInfo.hStdError = errWrite;
  if (listed) info.lpAttributeList = list;

  std::wstring line;
  for (const std::string& arg : argv) AppendQuoted(line, Wide(arg));
  AppendQuoted(line, Wide(kInterruptsOnStdinFlag));
  const std::wstring program = Wide(argv[0]);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes it;
  // a process group of its own, so that the console's Ctrl-C reaches only
  // the parent.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &info.StartupInfo, &pi);
  const DWORD createError = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  if (!created) {
    startError_ = static_cast<int>(createError);
    return;
  }
  Handle thread(pi.hThread);
  os_->process.reset(pi.hProcess);
  os_->pid = pi.dwProcessId;
  if (HANDLE job = ChildrenJob(); job == nullptr || !AssignProcessToJobObject(job, pi.hProcess)) {
    // A child that could outlive this process is not let run.
    startError_ = static_cast<int>(GetLastError());
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    os_->process.reset();
    os_->pid = 0;
    return;
  }
  ResumeThread(pi.hThread);
  os_->in = std::move(parentIn);
  os_->out = std::move(parentOut);
  os_->err = std::move(parentErr);
}

ChildProcess::~ChildProcess() {
  if (os_->process && !exit_) {
    TerminateProcess(os_->process.get(), 1);
    WaitForSingleObject(os_->process.get(), 5000);
  }
}

bool ChildProcess::Started() const { return os_->process != nullptr; }

long ChildProcess::Pid() const { return static_cast<long>(os_->pid); }

bool ChildProcess::Reading(bool fromStderr) const {
  return (fromStderr ? os_->err : os_->out) != nullptr;
}

std::vector<std::string> ChildProcess::ReadLines(bool fromStderr) {
  Handle& pipe = fromStderr ? os_->err : os_->out;
  std::string& buf = fromStderr ? errBuf_ : outBuf_;
  if (!pipe) return {};
  bool ended = false;
  char chunk[4096];
  // A child that writes without end cannot hold the loop: one pass takes at
  // most this much.
  for (int round = 0; round < 16; ++round) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
      ended = true;  // broken: the child closed its end
      break;
    }
    if (available == 0) break;
    DWORD got = 0;
    if (!ReadFile(pipe.get(), chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) ||
        got == 0) {
      ended = true;
      break;
    }
    buf.append(chunk, got);
  }
  std::vector<std::string> lines = TakeLines(buf, ended);
  if (ended) pipe.reset();
  return lines;
}

void ChildProcess::Interrupt() {
  if (!os_->in || exit_) return;
  const std::string line = std::string(kInterruptLine) + "\n";
  DWORD written = 0;
  WriteFile(os_->in.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::optional<int> ChildProcess::Poll() {
  if (exit_ || !os_->process) return exit_;
  if (WaitForSingleObject(os_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 1;
  GetExitCodeProcess(os_->process.get(), &code);
  exit_ = static_cast<int>(code);
  os_->in.reset();
  return exit_;
}

Shortage ShortageOf(int startError) {
  switch (static_cast<DWORD>(startError)) {
    case ERROR_TOO_MANY_OPEN_FILES: return Shortage::Files;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT: return Shortage::Memory;
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_MAX_THRDS_REACHED: return Shortage::Processes;
    default: return Shortage::None;
  }
}

std::string StartErrorText(int startError) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(startError), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' '))
    words.pop_back();
  if (words.empty()) return "error " + std::to_string(static_cast<unsigned long>(startError));
  return Narrow(words, CP_UTF8);
}

std::string SelfExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path, CP_UTF8);
    }
    path.resize(path.size() * 2);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The console's control events, counted for the loop.

namespace {

std::atomic<int> gInterrupts{0};

BOOL WINAPI CountInterrupt(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: ++gInterrupts; return TRUE;
    default: return FALSE;
  }
}

}  // namespace

struct InterruptCatcher::Os {};

InterruptCatcher::InterruptCatcher() : os_(std::make_unique<Os>()) {
  gInterrupts = 0;
  SetConsoleCtrlHandler(CountInterrupt, TRUE);
}

// From here on an interrupt ends the process (console.h); the handler that
// does it runs before this one, which is taken away.
InterruptCatcher::~InterruptCatcher() {
  if (!InterruptsEndProcess()) EndProcessOnInterrupt("", "kez-iaptool: interrupted\n");
  SetConsoleCtrlHandler(CountInterrupt, FALSE);
}

int InterruptCatcher::Take() { return gInterrupts.exchange(0); }

bool WaitForBench(const std::vector<ChildProcess*>& children, const InterruptCatcher&,
                  const iap::DeviceNoticeSource* notices, std::chrono::milliseconds limit) {
  // Pipes and processes cannot be waited for beside the notices' socket:
  // they are looked at between short waits on it.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (gInterrupts.load() > 0) return false;
    for (ChildProcess* child : children) {
      if (WaitForSingleObject(child->os_->process.get(), 0) == WAIT_OBJECT_0) return false;
      for (const Handle* pipe : {&child->os_->out, &child->os_->err}) {
        DWORD available = 0;
        if (*pipe && (!PeekNamedPipe(pipe->get(), nullptr, 0, nullptr, &available, nullptr) ||
                      available > 0)) {
          return false;
        }
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto slice = std::min(left, std::chrono::milliseconds(kSlice));
    const auto waited =
        notices != nullptr ? iap::WaitForNotices(*notices, slice) : iap::NoticeWait::Failed;
    if (waited == iap::NoticeWait::Ready) return true;
    if (waited == iap::NoticeWait::Failed) {
      Sleep(static_cast<DWORD>(slice.count()));
    }
  }
}

}  // namespace kez::cli
