// The --record writer: whole lines from several processes at once, complete
// lines after a writer is killed, and a file that is refused when it is not
// a plain file of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_record.h"

namespace {

namespace fs = std::filesystem;
using kez::cli::RecordFile;
using namespace std::chrono_literals;

// Exercises the record writer against real files, processes and locks, since its promises concern
// what other processes see. The fixture supplies a temporary folder, a forked writer that appends
// numbered JSON lines, and Reap, which turns the child's end into one number. Concurrency tests
// start writers, wait for them to end and then read the file back with Lines. The others call Open
// and Append in the test process, or check the JSON that RecordLine builds without touching a
// file.
class DeviceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kez_record_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // getline drops the newline and also returns a last line that has none, so a cut-off line shows
  // up here like any other.
  std::vector<std::string> Lines(const fs::path& file) const {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A process that appends `count` lines (count < 0: until killed) tagged
  // `writer`, each padded to make it longer than a pipe's atomic write.
  pid_t StartWriter(const fs::path& file, int writer, int count) {
    // Both processes return from fork: the parent leaves at once with the child's pid, and the
    // rest of the body runs in the child.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::string error;
    auto record = RecordFile::Open(file, error);
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // buffers. Status 2 means the open failed and 3 an append, so Reap's value tells which.
    if (!record) ::_exit(2);
    // 6000 bytes exceeds the 4096 that Linux writes to a pipe atomically.
    const std::string padding(6000, 'x');
    for (int i = 0; count < 0 || i < count; ++i) {
      const nlohmann::json line{{"writer", writer}, {"n", i}, {"padding", padding}};
      if (!record->Append(line.dump(), 10s, error)) ::_exit(3);
    }
    ::_exit(0);
  }

  // Blocks until the child ends, so an endless writer must be killed first. An exit status comes
  // back as it is, a signal as 128 plus its number: SIGKILL, 9, gives 137.
  static int Reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path dir;
};

TEST_F(DeviceRecordTest, TwoProcessesAppendingAtOnceLeaveWholeLinesInTheirOrder) {
  const fs::path file = dir / "record.jsonl";
  const pid_t a = StartWriter(file, 1, 150);
  const pid_t b = StartWriter(file, 2, 150);
  ASSERT_EQ(Reap(a), 0);
  ASSERT_EQ(Reap(b), 0);
  // The next number expected from each writer; a missing key starts at 0.
  std::map<int, int> next;
  const auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 300u);
  for (const std::string& text : lines) {
    // With exceptions turned off, torn text parses to a discarded value, which is not an object,
    // so the assertion below can show its start.
    const auto line = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(line.is_object()) << text.substr(0, 80);
    const int writer = line["writer"];
    // Order is required within one writer only; the two may interleave in any way.
    EXPECT_EQ(line["n"].get<int>(), next[writer]++);
  }
  EXPECT_EQ(next, (std::map<int, int>{{1, 150}, {2, 150}}));
}

TEST_F(DeviceRecordTest, AKilledWriterLeavesCompleteLinesAndTheNextStartsOnItsOwn) {
  const fs::path file = dir / "record.jsonl";
  const pid_t writer = StartWriter(file, 1, -1);
  // Killed at some moment of its appending, as a bench's power cut would.
  for (int i = 0; i < 500 && (!fs::exists(file) || fs::file_size(file) < 200000); ++i)
    std::this_thread::sleep_for(10ms);
  ::kill(writer, SIGKILL);
  EXPECT_EQ(Reap(writer), 128 + SIGKILL);
  auto lines = Lines(file);
  // 200000 bytes at a little over 6000 a line is about 33 lines, so more than 5 leaves room for a
  // slow machine on which the five-second wait (500 times 10 ms) runs out first.
  ASSERT_GT(lines.size(), 5u);
  for (const std::string& text : lines)
    EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_object());

  // A line cut off mid-way (a writer killed within its write) does not
  // swallow the next writer's line.
  { std::ofstream(file, std::ios::app) << R"({"writer":9,"n":)"; }
  std::string error;
  auto record = RecordFile::Open(file, error);
  ASSERT_TRUE(record) << error;
  ASSERT_TRUE(record->Append(R"({"writer":3})", 1s, error)) << error;
  lines = Lines(file);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), R"({"writer":3})");
  // The fragment stays as it was, on a line of its own, rather than being removed or completed.
  EXPECT_EQ(lines[lines.size() - 2], R"({"writer":9,"n":)");
}

TEST_F(DeviceRecordTest, ALockHeldTooLongIsReportedNotWaitedOnForever) {
  const fs::path file = dir / "record.jsonl";
  std::string error;
  auto record = RecordFile::Open(file, error);
  ASSERT_TRUE(record) << error;
  // flock belongs to the open file description, so this second open conflicts with the record's
  // lock even inside one process.
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_FALSE(record->Append("{}", 100ms, error));
  EXPECT_NE(error.find("another process held its lock for more than 100 ms"), std::string::npos)
      << error;
  ::flock(holder, LOCK_UN);
  EXPECT_TRUE(record->Append("{}", 100ms, error)) << error;
  ::close(holder);
  // A single line shows that the append that timed out wrote nothing, then or later.
  EXPECT_EQ(Lines(file), std::vector<std::string>{"{}"});
}

TEST_F(DeviceRecordTest, OnlyAPlainFileOfItsOwnIsOpened) {
  std::ofstream(dir / "target") << "keep\n";
  fs::create_symlink(dir / "target", dir / "link");
  // Opening a FIFO for writing only normally waits for a reader. There is none here, so an Open
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The kernel's own files look regular, but take no line.
  const std::pair<fs::path, const char*> refused[] = {{dir / "link", "symbolic link"},
                                                      {dir / "fifo", "not a regular file"},
                                                      {dir, "Is a directory"},
                                                      {dir / "none" / "r.jsonl", "No such file"},
                                                      {"/proc/version", "Input/output error"}};
  for (const auto& [path, why] : refused) {
    std::string error;
    EXPECT_FALSE(RecordFile::Open(path, error)) << path;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    // The message must name the file as well as the reason.
    EXPECT_NE(error.find(path.filename().string()), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(kez::cli::DeviceRecord::Open("-", {}, error));
  EXPECT_NE(error.find("standard output"), std::string::npos) << error;
  // The refused link must not have let anything through to its target.
  EXPECT_EQ(Lines(dir / "target"), std::vector<std::string>{"keep"});
}

// Whoever can open the record can hold its lock and so lose every line: a
// new record is its owner's alone; one the operator widened stays so.
TEST_F(DeviceRecordTest, ANewRecordIsReadableByItsOwnerOnly) {
  const auto mode = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Keeps the permission bits and drops the file type that st_mode also holds.
    return st.st_mode & 07777;
  };
  std::string error;
  ASSERT_TRUE(RecordFile::Open(dir / "new.jsonl", error)) << error;
  // Creating with 0666 under the common umask 022 would give 0644 and fail here.
  EXPECT_EQ(mode(dir / "new.jsonl"), 0600u);
  std::ofstream(dir / "shared.jsonl") << "";
  // Set explicitly, so the starting mode does not depend on the umask.
  ASSERT_EQ(::chmod((dir / "shared.jsonl").c_str(), 0644), 0);
  ASSERT_TRUE(RecordFile::Open(dir / "shared.jsonl", error)) << error;
  EXPECT_EQ(mode(dir / "shared.jsonl"), 0644u);
}

TEST_F(DeviceRecordTest, ALineSaysWhenWhereWhatAndHowItEnded) {
  // 1797516187 seconds is 20804 whole days and 50587 seconds, which is 14:03:07 UTC; the 250 ms
  // must survive as .250.
  const auto started =
      std::chrono::system_clock::time_point{} + std::chrono::seconds(1797516187) + 250ms;
  const nlohmann::json outcome{{"event", "result"},
                               {"targets", {{{"target", "dongle"}, {"status", "upgraded"}}}},
                               {"incomplete", nullptr},
                               {"exit_status", 0}};
  const auto line = kez::cli::RecordLine({"ab12", "bundle"}, {"1-2.3", 0x4B45, 0x5A01, "KEZ Board"},
                                         started, std::chrono::milliseconds(12345), outcome);
  EXPECT_EQ(line["time"], "2026-12-17T14:03:07.250Z");
  EXPECT_EQ(line["port"], "1-2.3");
  EXPECT_EQ(line["vendor_id"], 0x4B45);
  EXPECT_EQ(line["product_id"], 0x5A01);
  EXPECT_EQ(line["product"], "KEZ Board");
  EXPECT_EQ(line["package_sha256"], "ab12");
  EXPECT_EQ(line["signed"], true);
  // The line is ordered JSON and the outcome is not, so the expected value is converted before
  // comparing.
  EXPECT_EQ(line["targets"], nlohmann::ordered_json(outcome["targets"]));
  EXPECT_EQ(line["exit_status"], 0);
  EXPECT_DOUBLE_EQ(line["duration_s"].get<double>(), 12.345);
  // The outcome's event tag is left out of the record.
  EXPECT_FALSE(line.contains("event"));
  // Unknown device, plain files.
  const auto unknown = kez::cli::RecordLine({"", "files"}, {}, started, {}, {{"exit_status", 3}});
  EXPECT_TRUE(unknown["port"].is_null());
  EXPECT_TRUE(unknown["vendor_id"].is_null());
  EXPECT_TRUE(unknown["package_sha256"].is_null());
  EXPECT_EQ(unknown["signed"], false);
  EXPECT_EQ(unknown["targets"], nlohmann::ordered_json::array());
}

}  // namespace
