// kez-iaptool upgrade where the system's limits are met: a file size limit,
// a limit of open files, a reader of its output that stops reading. Each is
// told in words and never stops the device work half-way.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::UpgradeE2eTest;
using nlohmann::json;
using std::chrono::seconds;

constexpr std::uint8_t kErase = 0x81;
constexpr std::uint8_t kEnd = 0x83;

std::vector<json> Events(const std::string& out) {
  std::vector<json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    events.push_back(json::parse(line, nullptr, false));
  return events;
}

class LimitsTest : public UpgradeE2eTest {
 protected:
  // The tool under a shell limit (bash's ulimit OPTION VALUE; -f counts
  // KiB), stdout read whole
  // from a pipe, stderr in a file.
  std::optional<int> Limited(const std::string& limit, const std::vector<std::string>& args,
                             std::string& out, std::string& err) {
    // Descriptors a test runner leaves open would count against the limit.
    std::vector<std::string> argv{
        "/bin/bash", "-c",
        "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit " + limit + " && exec \"$0\" \"$@\"",
        KEZ_IAPTOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::Process tool(argv, ToolEnv(), kez::test::StdoutPipe{}, dir_ / "tool.err");
    EXPECT_TRUE(tool.Started());
    for (std::string line; !(line = tool.StdoutLine(seconds(150))).empty();) out += line + "\n";
    const auto code = tool.Wait(seconds(30));
    err = tool.Err();
    return code;
  }

  static std::vector<json> Warnings(const std::vector<json>& events) {
    std::vector<json> warnings;
    std::copy_if(events.begin(), events.end(), std::back_inserter(warnings),
                 [](const json& e) { return e.value("event", "") == "warning"; });
    return warnings;
  }
};

// A file size limit met by the trace or by the record: no signal ends the
// tool, one warning says what was lost, the upgrade completes.
TEST_F(LimitsTest, FileSizeLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* sentence;
    int exitStatus;  // a lost record line is the run's outcome too; a lost trace is not
  };
  const fs::path trace = dir_ / "frames.trace";
  const fs::path record = dir_ / "attempts.jsonl";
  const Case cases[] = {
      {"trace",
       {"--trace", trace.string()},
       "nothing more is traced; the upgrade goes on: File too large",
       0},
      {"record", {"--record", record.string()}, "this attempt was not recorded: File too large", 8},
  };
  // Whole lines up to just below the limit: the new line is cut short by
  // it, and none of it may stay.
  std::string earlier;
  while (earlier.size() < 16 * 1024 - 200) earlier += "{\"earlier\":\"attempt\"}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(record, std::ios::binary | std::ios::trunc) << earlier;
    auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
    std::vector<std::string> args{"upgrade", "--json", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    const auto code = Limited("-f 16", args, out, err);
    EXPECT_EQ(code, c.exitStatus) << out << err;  // nothing when a signal ended it
    kez::test::ExpectValidEventStream(out);
    const std::vector<json> events = Events(out);
    ASSERT_FALSE(events.empty()) << err;
    EXPECT_EQ(events.back().value("event", ""), "result");
    EXPECT_EQ(events.back().value("exit_status", -1), c.exitStatus);
    const std::vector<json> warnings = Warnings(events);
    ASSERT_EQ(warnings.size(), 1u) << out;
    EXPECT_EQ(warnings[0].value("what", ""), c.what);
    EXPECT_EQ(warnings[0].value("reason", ""), "file");
    EXPECT_NE(warnings[0].value("message", "").find(c.sentence), std::string::npos) << out;
    EXPECT_NE(err.find(c.sentence), std::string::npos) << err;
    EXPECT_EQ(kez::test::ReadText(record), earlier);
    ASSERT_EQ(sim->Stop(seconds(10)), 0);
    ExpectSamplePackageFlashed();
    fs::remove(trace);
  }
}

// Out of file descriptors, the device that is plugged in cannot be opened:
// said so, with the limit to raise, not as a missing device.
// At 8 descriptors the device's interface cannot be opened; at 7 not even
// its attribute file can be read while the bus is listed.
class TooManyOpenFilesTest : public LimitsTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(TooManyOpenFilesTest, IsSaidAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime keeps descriptors of its own in every process, so
  // a limit sized for the tool no longer measures the tool.
  GTEST_SKIP() << "descriptor limits are not the tool's own under the address sanitizer";
#endif
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  std::string out, err;
  const auto code = Limited(GetParam(), {"upgrade", "--json"}, out, err);
  EXPECT_EQ(code, 7) << out << err;
  kez::test::ExpectValidEventStream(out);
  const std::vector<json> events = Events(out);
  ASSERT_FALSE(events.empty()) << err;
  EXPECT_EQ(events.back().value("reason", ""), "too many files") << out;
  EXPECT_NE(err.find("too many open files"), std::string::npos) << err;
  EXPECT_NE(err.find("ulimit -n"), std::string::npos) << err;
  EXPECT_EQ(err.find("no device"), std::string::npos) << err;
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const json& e) {
    return e.value("phase", "") == "erasing";
  })) << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, TooManyOpenFilesTest, ::testing::Values("-n 8", "-n 7"));

// Nobody reads --json's pipe: the target in progress still ends, an
// interrupt stops the run before the next one at once, and the stream,
// read at last, ends with the result.
TEST_F(LimitsTest, StalledReaderNeitherHoldsTheDeviceNorAnInterrupt) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--late-ms", "30"});
  e2e::Process tool({KEZ_IAPTOOL, "upgrade", "--json"}, ToolEnv(), kez::test::StdoutPipe{},
                    dir_ / "tool.err");
  ASSERT_TRUE(tool.Started());
  ASSERT_TRUE(tool.SetStdoutPipeSize(4096));
  const auto count = [this](std::uint8_t command) {
    const auto commands = LoggedCommands();
    return std::count(commands.begin(), commands.end(), command);
  };
  // The pipe is full while the second target is written (its erase comes
  // after frame 178; the writes stopped at frame 290 when the device work
  // waited for the reader).
  ASSERT_TRUE(kez::test::PollUntil([&] { return count(kErase) >= 2; }, seconds(120)));
  tool.Signal(SIGINT);
  // The device work goes on to the end of the target it is in.
  ASSERT_TRUE(kez::test::PollUntil([&] { return count(kEnd) >= count(kErase); }, seconds(60)))
      << "erases " << count(kErase) << ", ends " << count(kEnd);
  const auto erases = count(kErase);
  std::string out;
  for (std::string line; !(line = tool.StdoutLine(seconds(30))).empty();) out += line + "\n";
  EXPECT_EQ(tool.Wait(seconds(30)), 130) << tool.Err();
  EXPECT_EQ(count(kErase), erases);  // no target began after the interrupt
  kez::test::ExpectValidEventStream(out);
  const std::vector<json> events = Events(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "result");
  EXPECT_EQ(events.back().value("exit_status", -1), 130);
  const auto targets = events.back().value("targets", json::array());
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(),
                          [](const json& t) { return t.value("firmware", "") == "new"; }),
            erases)
      << events.back().dump();
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
}

}  // namespace
