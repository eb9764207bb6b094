// The whole command line of kez-iaptool, in-process: an argument vector of
// the tool's real words and values, and one file's contents that every input
// name on it reads. Device access goes to an empty virtual bus, the working
// folder and every folder the tool may write to are temporary.
//
// Input: byte 0 (mod 16) = word count n; bytes 1..n pick words; byte n+1 is
// flags (bit 0: pad the contents to a package's 2 MiB; bit 1: pad and
// scramble them with the build's key, so plain package heads reach the
// loader; bit 2: standard input reads the contents too); the rest are the
// contents.
//
// Beyond "no crash, no hang": the exit status is one the tool documents for
// a bus without devices, and nothing is written outside the work folder.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_check.h"
#include "unscramble.h"
#include "subcommands.h"
#include "exit_codes.h"

namespace {

namespace fs = std::filesystem;

// Words of the tool: subcommands, options, their values and the file names
// the harness provides. "--watch" is left out: it runs until interrupted.
const char* const kWords[] = {
    "upgrade",
    "pack",
    "inspect",
    "hex2bin",
    "caps",
    "list",
    "info",
    "--json",
    "--trace",
    "trace.log",
    "--version",
    "--help",
    "-h",
    "--package",
    "--keyboard-a",
    "--keyboard-b",
    "-v",
    "--verbose",
    "--wait=0",
    "--wait",
    "0",
    "--port",
    "1-1",
    "1-2.3",
    "--port=",
    "--all",
    "--jobs",
    "2",
    "--settle",
    "1",
    "--embedded",
    "151",
    "152",
    "153",
    "-o",
    "--output",
    "--image",
    "--no-hex-check",
    "in.bin",
    "in.hex",
    "in.json",
    "out.bin",
    "-",
    "--",
    "",
    "x",
    "-1",
    "4294967296",
    "--json=1",
    "--package=in.bin",
    "-vv",
    "--wait=",
    "missing.bin",
};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
constexpr std::size_t kPackageSize = 2097152;

fs::path g_base;  // holds only the work folder
fs::path g_work;
fs::path g_home;  // where libFuzzer was started: its corpus paths may be relative

void Fail(const char* what) {
  std::fprintf(stderr, "cli_fuzz: %s\n", what);
  std::abort();
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("cannot write an input file");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    Fail("cannot write an input file");
  }
  std::fclose(f);
}

// "--wait" alone (or with anything but 0) waits 60 s for a device: a hang by
// design, not one to report.
bool WaitsForever(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--wait" && (i + 1 >= words.size() || words[i + 1] != "0")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "kez-cli-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  g_base = pattern;
  g_work = g_base / "work";
  fs::create_directory(g_work);
  fs::create_directory(g_work / "vhid");  // the empty bus
  // Whatever the tool might write on its own goes into the work folder too.
  const std::string work = g_work.string();
  ::setenv("IAP_VHID_DIR", (g_work / "vhid").c_str(), 1);
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("TMPDIR", work.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", work.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", work.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", work.c_str(), 1);
  ::setenv("LC_ALL", "C", 1);
  ::unsetenv("IAP_TRACE");
  ::unsetenv("IAP_PORT");
  g_home = fs::current_path();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const std::size_t n = data[0] % 16;
  if (size < n + 2) return -1;
  std::vector<std::string> words{"kez-iaptool"};
  for (std::size_t i = 1; i <= n; ++i) words.emplace_back(kWords[data[i] % kWordCount]);
  const std::uint8_t flags = data[n + 1];
  std::vector<std::uint8_t> contents(data + n + 2, data + size);
  if (WaitsForever(words)) return -1;
  if (::chdir(g_work.c_str()) != 0) Fail("chdir");

  if (flags & 0x03) {
    if (contents.size() > kPackageSize) contents.resize(kPackageSize);
    contents.resize(kPackageSize, 0);
    if (flags & 0x02) kez::Unscramble(contents);
  }
  for (const char* name : {"in.bin", "in.hex", "in.json"}) WriteFile(g_work / name, contents);

  // Standard input: the contents, or nothing.
  const int savedIn = ::dup(0);
  const int in = (flags & 0x04) ? ::open("in.bin", O_RDONLY) : ::open("/dev/null", O_RDONLY);
  if (savedIn < 0 || in < 0 || ::dup2(in, 0) < 0) Fail("stdin");
  ::close(in);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int code = kez::cli::RunCommandLine(static_cast<int>(words.size()), argv.data());
  std::fflush(stdout);

  ::dup2(savedIn, 0);
  ::close(savedIn);
  ::unsetenv("IAP_TRACE");  // --trace sets it for the library

  // No device is present: nothing can have been changed, none can be busy.
  using namespace kez::cli;
  KEZ_FUZZ_CHECK(code == kExitOk || code == kExitUsage || code == kExitNoDevice ||
                 code == kExitInputRefused);

  // Nothing outside the work folder; the work folder is emptied for the next input.
  std::error_code ec;
  KEZ_FUZZ_CHECK(fs::current_path(ec) == g_work);
  for (const auto& entry : fs::directory_iterator(g_base)) {
    KEZ_FUZZ_CHECK(entry.path().filename() == "work");
  }
  for (const auto& entry : fs::directory_iterator(g_work)) {
    if (entry.path().filename() != "vhid") fs::remove_all(entry.path(), ec);
  }
  KEZ_FUZZ_CHECK(fs::is_empty(g_work / "vhid", ec));
  if (::chdir(g_home.c_str()) != 0) Fail("chdir");
  return 0;
}
