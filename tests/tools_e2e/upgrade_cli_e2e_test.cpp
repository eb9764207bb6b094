// kez-iaptool upgrade as scripts and people meet it: exit statuses, JSON
// Lines, a terminal's progress lines, waiting for a device, interrupts and a
// closed output, each against iap-devsim as its own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadBytes;
using e2e::UpgradeE2eTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint8_t kProgramCommand = 0x80;
constexpr std::uint8_t kEraseCommand = 0x81;
constexpr std::uint8_t kEndCommand = 0x83;

// Program frames answered this late stretch each target's writing to a few
// seconds: room for a signal to land in the middle of it.
const std::vector<std::string> kSlowWriting{"--late-cmd", "0x80", "--late-ms", "40"};

// Waits for a child started with forkpty; nothing when it outlives `limit`
// (then it is killed).
std::optional<int> Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::vector<const char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<const char*> out;
  for (const auto& s : strings) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

class UpgradeCliTest : public UpgradeE2eTest {
 protected:
  std::unique_ptr<e2e::Process> StartTool(std::vector<std::string> args) {
    args.insert(args.begin(), KEZ_IAPTOOL);
    auto tool =
        std::make_unique<e2e::Process>(args, ToolEnv(), dir_ / "tool.out", dir_ / "tool.err");
    EXPECT_TRUE(tool->Started());
    return tool;
  }

  // The whole environment of a child started without e2e::Process.
  std::vector<std::string> FullEnv() const { return kez::test::Environment(ToolEnv()); }
};

// --- exit statuses ----------------------------------------------------------

struct ExitRow {
  const char* name;
  bool device;                       // the simulator plays the sample package's device
  std::vector<std::string> simArgs;  // its faults
  std::vector<std::string> toolArgs;
  int exitStatus;
  bool attempted;  // a target was begun: the run ends with a summary
};

TEST_F(UpgradeCliTest, ExitStatusTable) {
  std::ofstream(dir_ / "zeros.bin", std::ios::binary) << std::string(4096, '\0');
  const std::string missing = (dir_ / "missing.bin").string();
  const std::string zeros = (dir_ / "zeros.bin").string();
  const ExitRow rows[] = {
      {"every target upgraded", true, {}, {"upgrade"}, 0, true},
      {"verification refused after the erase",
       true,
       {"--refuse-verify-block", "1"},
       {"upgrade"},
       1,
       true},
      {"no device", false, {}, {"upgrade"}, 3, true},
      {"no device within the wait", false, {}, {"upgrade", "--wait=1"}, 3, false},
      {"package file missing",
       true,
       {},
       {"upgrade", "--package", missing, "--allow-unsigned"},
       4,
       false},
      {"package spoilt", true, {}, {"upgrade", "--package", zeros, "--allow-unsigned"}, 4, false},
  };
  for (const ExitRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<e2e::Process> sim;
    if (row.device) sim = StartDevices(KEZ_RESOURCE_151_FILE, row.simArgs);
    std::string out, err;
    EXPECT_EQ(Tool(row.toolArgs, out, err), row.exitStatus) << out << err;
    // A run that attempted nothing has no summary to give.
    EXPECT_EQ(out.find("Summary:") != std::string::npos, row.attempted) << out;
    if (sim) {
      EXPECT_EQ(sim->Stop(seconds(10)), 0);
    }
  }
}

TEST_F(UpgradeCliTest, FailureAfterEraseNamesStepReasonAndIncompleteTarget) {
  // Keyboard B's device stops answering verification: A is done, the
  // dongle never tried.
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--refuse-verify-block", "90"});
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade"}, out, err), 1) << out << err;
  EXPECT_NE(out.find("  keyboard A: upgraded"), std::string::npos) << out;
  EXPECT_NE(
      out.find("  keyboard B: failed while verifying: the device refused the verify command\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("  dongle: not attempted"), std::string::npos) << out;
  EXPECT_NE(out.find("keyboard B was left without complete firmware: run the upgrade again "
                     "without unplugging it"),
            std::string::npos)
      << out;
  // The tool's own words; the window's numbered failure is not printed.
  EXPECT_NE(err.find("keyboard B: the device refused the verify command"), std::string::npos)
      << err;
  EXPECT_EQ((out + err).find("[Err#"), std::string::npos) << out << err;
}

// --- JSON Lines ---------------------------------------------------------------

TEST_F(UpgradeCliTest, JsonRunIsOneEventPerLineWithMonotonicProgress) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, kSlowWriting);
  std::string out, err;
  ASSERT_EQ(Tool({"upgrade", "--json"}, out, err), 0) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);

  std::vector<nlohmann::json> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << line;
    ASSERT_TRUE(event.contains("event")) << line;
    events.push_back(event);
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.front()["targets"], nlohmann::json({"keyboard A", "keyboard B", "dongle"}));
  EXPECT_TRUE(events.front()["package"].contains("chip_type"));

  const std::vector<std::string> kPhases{"searching", "erasing", "writing", "verifying",
                                         "finishing"};
  std::map<std::string, std::vector<std::string>> phases;
  std::map<std::string, int> lastPercent;
  std::map<std::string, int> progressEvents;
  std::map<std::string, std::string> ended;
  std::string current;
  for (const auto& e : events) {
    if (e["event"] == "target" && e["state"] == "begin") {
      current = e["target"];
      EXPECT_EQ(e["count"], 3);
    } else if (e["event"] == "phase") {
      EXPECT_EQ(e["target"], current);
      phases[current].push_back(e["phase"]);
      lastPercent[current] = -1;
    } else if (e["event"] == "progress") {
      EXPECT_EQ(e["target"], current);
      EXPECT_EQ(e["phase"], phases[current].back());
      const int percent = e["percent"];
      EXPECT_GT(percent, lastPercent[current]) << e.dump();
      EXPECT_LE(percent, 100);
      lastPercent[current] = percent;
      ++progressEvents[current];
    } else if (e["event"] == "target" && e["state"] == "end") {
      ended[e["target"]] = e["status"];
    }
  }
  for (const char* target : {"keyboard A", "keyboard B", "dongle"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(phases[target], kPhases);
    EXPECT_EQ(ended[target], "upgraded");
    EXPECT_GT(progressEvents[target], 0);
  }
  const auto& result = events.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["exit_status"], 0);
  EXPECT_TRUE(result["incomplete"].is_null());
  ASSERT_EQ(result["targets"].size(), 3u);
  for (const auto& t : result["targets"]) EXPECT_EQ(t["status"], "upgraded");
  // People's output went to stderr.
  EXPECT_NE(err.find("Summary:"), std::string::npos) << err;
}

// --- a terminal -----------------------------------------------------------------

TEST_F(UpgradeCliTest, TerminalRunEndsOnACompleteBarPerTarget) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  const std::vector<std::string> args{KEZ_IAPTOOL, "upgrade"};
  const std::vector<std::string> env = FullEnv();
  const auto argv = CStrings(args);
  const auto envp = CStrings(env);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    ::_exit(127);
  }
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + seconds(150);
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  EXPECT_EQ(Reap(pid, seconds(10)), 0) << screen;

  // What is left on each target's line is its last redraw.
  for (const char* target : {"keyboard A (1 of 3)", "keyboard B (2 of 3)", "dongle (3 of 3)"}) {
    SCOPED_TRACE(target);
    const std::size_t at = screen.rfind(target);
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string last = screen.substr(at, screen.find_first_of("\r\n", at) - at);
    EXPECT_NE(last.find("[" + std::string(30, '#') + "] 100 %  done"), std::string::npos) << last;
  }
  EXPECT_NE(screen.find("Summary:"), std::string::npos);
}

// --- waiting ----------------------------------------------------------------------

TEST_F(UpgradeCliTest, WaitsForADevicePluggedInLater) {
  auto tool = StartTool({"upgrade", "--wait=30"});
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(tool->Out().find("Summary:"), std::string::npos);  // still waiting
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  EXPECT_EQ(tool->Wait(seconds(150)), 0) << tool->Out() << tool->Err();
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  ExpectSamplePackageFlashed();
}

// --- interrupts and a closed output -------------------------------------------------

TEST_F(UpgradeCliTest, SignalWhileWritingFinishesTheTargetAndStops) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, kSlowWriting);
  auto tool = StartTool({"upgrade"});
  ASSERT_TRUE(tool->WaitForOutput("keyboard A (1 of 3): 10 % (writing)", seconds(60)))
      << tool->Out() << tool->Err();
  tool->Signal(SIGINT);
  EXPECT_EQ(tool->Wait(seconds(120)), 130) << tool->Out() << tool->Err();
  const std::string err = tool->Err();
  EXPECT_NE(err.find("keyboard A is being written; it will be finished"), std::string::npos) << err;
  EXPECT_NE(tool->Out().find("  keyboard B: not attempted"), std::string::npos) << tool->Out();
  // The next step: what each target holds now, and the command that
  // finishes the job.
  EXPECT_NE(tool->Out().find("Next step: keyboard A holds the new firmware; keyboard B holds its "
                             "old firmware, untouched; dongle holds its old firmware, untouched. "
                             "Run kez-iaptool upgrade to finish the upgrade.\n"),
            std::string::npos)
      << tool->Out();
  ASSERT_EQ(sim->Stop(seconds(10)), 0);

  ExpectFlashHolds(dir_ / "flash" / "primary.2.bin", ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin"),
                   0x1000 + 0x10000);
  const std::vector<std::uint8_t> commands = LoggedCommands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kEraseCommand), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kEndCommand), 1);
}

TEST_F(UpgradeCliTest, SecondSignalAbortsAndNamesTheIncompleteTarget) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, kSlowWriting);
  auto tool = StartTool({"upgrade"});
  ASSERT_TRUE(tool->WaitForOutput("keyboard A (1 of 3): 10 % (writing)", seconds(60)))
      << tool->Out() << tool->Err();
  tool->Signal(SIGTERM);
  ASSERT_TRUE(tool->WaitForError("will be finished", seconds(10))) << tool->Err();
  tool->Signal(SIGINT);
  EXPECT_EQ(tool->Wait(seconds(60)), 130) << tool->Out() << tool->Err();
  EXPECT_NE(tool->Out().find("keyboard A was left without complete firmware: run the upgrade "
                             "again without unplugging it"),
            std::string::npos)
      << tool->Out() << tool->Err();
  EXPECT_NE(tool->Out().find("Next step: keyboard A was left half written; keyboard B holds its "
                             "old firmware, untouched;"),
            std::string::npos)
      << tool->Out();
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  const std::vector<std::uint8_t> commands = LoggedCommands();
  // Cut short: fewer program frames than keyboard A's 86, and no end.
  EXPECT_LT(std::count(commands.begin(), commands.end(), kProgramCommand), 86);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kEndCommand), 0);
}

TEST_F(UpgradeCliTest, SignalBeforeAnyEraseStopsAtOnce) {
  // No device: the run sits in its search wait, with nothing erased.
  auto tool = StartTool({"upgrade", "--wait=60"});
  // The package is loaded (the wait is announced) before the wait begins.
  ASSERT_TRUE(tool->WaitForOutput("Waiting up to 60 s", seconds(30))) << tool->Err();
  tool->Signal(SIGHUP);
  EXPECT_EQ(tool->Wait(seconds(10)), 130) << tool->Out() << tool->Err();
}

TEST_F(UpgradeCliTest, ClosedOutputNeverStopsTheUpgrade) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  e2e::Process tool({KEZ_IAPTOOL, "upgrade"}, ToolEnv(), kez::test::StdoutPipe{},
                    dir_ / "tool.err");
  ASSERT_TRUE(tool.Started());
  // Read the first line, then go away as `head -1` does.
  const std::string first = tool.StdoutLine(seconds(150));
  tool.CloseStdout();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(tool.Wait(seconds(150)), 0) << e2e::ReadText(dir_ / "tool.err");
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  ExpectSamplePackageFlashed();
}

// --- replies cut short ------------------------------------------------------------

TEST_F(UpgradeCliTest, ARefusalCutShortIsNoSuccess) {
  // Keyboard A's third verify block is refused, and that reply arrives as two
  // bytes, 00 0f: without its status it must not read as done.
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--refuse-verify-block", "3", "--short-reply",
                                                  "0x82:2", "--short-reply-status", "2"});
  const fs::path trace = dir_ / "trace.log";
  std::string out, err;
  EXPECT_EQ(Tool({"--trace", trace.string(), "upgrade"}, out, err), 1) << out << err;
  EXPECT_NE(out.find("  keyboard A: failed while verifying: the device refused the verify command"),
            std::string::npos)
      << out;
  // The trace shows the two bytes that came, not the buffer they landed in.
  const std::string lines = e2e::ReadText(trace);
  EXPECT_NE(lines.find(" 2 00 0f\n"), std::string::npos) << lines.substr(0, 2000);
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
}

// --- signals until the end ----------------------------------------------------------

struct SignalledRun {
  bool exited = false;  // ended by exit, not by a signal
  int status = -1;      // its exit status, or the signal that ended it
  std::string output;   // standard output and error, as they came
};

// Runs the tool with standard output and error on one pipe; once `marker` has
// come, waits `delay` and sends SIGINT. Bounded: a run still going after 60 s
// is killed and counts as ended by a signal.
SignalledRun RunAndInterrupt(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& marker,
                             std::chrono::microseconds delay) {
  SignalledRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  const auto argv = CStrings(args);
  const auto envp = CStrings(env);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()),
                    const_cast<char* const*>(envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  bool sent = false;
  for (;;) {
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) < 0 && errno != EINTR) break;
    char buffer[4096];
    const ssize_t n =
        (fd.revents & (POLLIN | POLLHUP)) ? ::read(pipeFds[0], buffer, sizeof buffer) : -1;
    if (n == 0) break;
    if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
    if (!sent && run.output.find(marker) != std::string::npos) {
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
      }
      ::kill(pid, SIGINT);
      sent = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return run;
}

// The exit status the last result event of a JSON Lines stream names.
std::optional<int> LastResultStatus(const std::string& output) {
  std::optional<int> status;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "result")
      status = event.value("exit_status", -1);
  }
  return status;
}

TEST_F(UpgradeCliTest, AnInterruptAtAnyMomentEndsWith130) {
  // A spoilt package makes a short run that never reaches a device: every
  // moment from the first line (the watch is in place by then) through the
  // summary to the process's end is a few milliseconds wide. A signal that
  // lands after the process has ended changes nothing (exit 4); one before
  // that ends it with 130, and the last result event says so.
  std::ofstream(dir_ / "zeros.bin", std::ios::binary) << std::string(4096, '\0');
  const std::vector<std::string> args{KEZ_IAPTOOL, "upgrade",
                                      "--json",    "--allow-unsigned",
                                      "--package", (dir_ / "zeros.bin").string()};
  const std::vector<std::string> env = FullEnv();
  int interrupted = 0;
  for (const char* marker : {"{", "\"event\":\"result\""}) {
    for (int micros : {0, 0, 0, 50, 100, 200, 300, 500, 700, 1000, 1500, 2000, 3000, 5000}) {
      SCOPED_TRACE(std::string(marker) + " + " + std::to_string(micros) + " us");
      const SignalledRun run =
          RunAndInterrupt(args, env, marker, std::chrono::microseconds(micros));
      ASSERT_TRUE(run.exited) << "ended by signal " << run.status << "\n" << run.output;
      EXPECT_TRUE(run.status == 130 || run.status == 4) << run.status << "\n" << run.output;
      EXPECT_EQ(LastResultStatus(run.output), run.status) << run.output;
      interrupted += run.status == 130 ? 1 : 0;
    }
  }
  std::printf("%d of 28 runs ended as interrupted\n", interrupted);
}

TEST_F(UpgradeCliTest, AnInterruptWhileWatchingShutsDownEndsWith130) {
  // --watch ends on its first interrupt; a second one while it tells its
  // result and shuts down ends it with 130 all the same.
  const std::vector<std::string> env = FullEnv();
  for (int micros : {0, 0, 100, 300, 1000, 3000}) {
    SCOPED_TRACE(std::to_string(micros) + " us");
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    const std::vector<std::string> args{KEZ_IAPTOOL, "upgrade", "--watch", "--json"};
    const auto argv = CStrings(args);
    const auto envp = CStrings(env);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()),
                            const_cast<char* const*>(envp.data())),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    bool first = false, second = false;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{pipeFds[0], POLLIN, 0};
      ::poll(&fd, 1, 100);
      char buffer[4096];
      const ssize_t n =
          (fd.revents & (POLLIN | POLLHUP)) ? ::read(pipeFds[0], buffer, sizeof buffer) : -1;
      if (n == 0) break;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
      if (!first && output.find("Waiting for devices") != std::string::npos) {
        ::kill(pid, SIGINT);
        first = true;
      }
      if (first && !second && output.find("\"event\":\"result\"") != std::string::npos) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
        while (std::chrono::steady_clock::now() < until) {
        }
        ::kill(pid, SIGINT);
        second = true;
      }
    }
    ::close(pipeFds[0]);
    const auto status = Reap(pid, seconds(10));
    EXPECT_TRUE(second) << output;
    EXPECT_EQ(status, 130) << output;
  }
}

}  // namespace

namespace {

// Lines of a frame trace that record a report sent to a device.
std::size_t SentReports(const fs::path& trace) {
  std::istringstream lines(e2e::ReadText(trace));
  std::size_t sent = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, direction;
    fields >> time >> direction;
    if (direction == "send") ++sent;
  }
  return sent;
}

TEST_F(UpgradeCliTest, TwoUpgradesOfOneDeviceNeverShareIt) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  std::vector<std::unique_ptr<e2e::Process>> tools;
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    tools.push_back(std::make_unique<e2e::Process>(
        std::vector<std::string>{KEZ_IAPTOOL, "--trace", (dir_ / ("trace" + n)).string(),
                                 "upgrade"},
        ToolEnv(), dir_ / ("tool" + n + ".out"), dir_ / ("tool" + n + ".err")));
    ASSERT_TRUE(tools.back()->Started());
  }
  std::vector<std::optional<int>> codes;
  for (auto& tool : tools) codes.push_back(tool->Wait(seconds(150)));
  const int winner = codes[0] == 0 ? 0 : 1;
  const int loser = 1 - winner;
  EXPECT_EQ(codes[winner], 0) << tools[winner]->Err();
  EXPECT_EQ(codes[loser], 5) << tools[loser]->Out() << tools[loser]->Err();
  const std::string said = tools[loser]->Out() + tools[loser]->Err();
  EXPECT_NE(said.find("in use by another program"), std::string::npos) << said;
  // The one that lost sent nothing at all; the device holds the images.
  EXPECT_EQ(SentReports(dir_ / ("trace" + std::to_string(loser))), 0u);
  EXPECT_GT(SentReports(dir_ / ("trace" + std::to_string(winner))), 0u);
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  ExpectSamplePackageFlashed();
}

#ifdef KEZ_APP
// Whether process `pid` holds an advisory file lock (/proc/locks).
bool HoldsALock(pid_t pid) {
  std::istringstream lines(e2e::ReadText("/proc/locks"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder;
    fields >> number >> kind >> mode >> access >> holder;
    if (kind == "FLOCK" && holder == std::to_string(pid)) return true;
  }
  return false;
}

TEST_F(UpgradeCliTest, TheWindowsLinkKeepsTheCommandLineOut) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  std::vector<std::string> env = ToolEnv();
  env.push_back("QT_QPA_PLATFORM=offscreen");
  e2e::Process window({KEZ_APP}, env, dir_ / "window.out", dir_ / "window.err");
  ASSERT_TRUE(window.Started());
  // The window looks for the device at start-up and keeps the link it found.
  kez::test::PollUntil([&] { return HoldsALock(window.Pid()); }, seconds(60), milliseconds(50));
  ASSERT_TRUE(HoldsALock(window.Pid())) << window.Err();
  std::string out, err;
  EXPECT_EQ(Tool({"--trace", (dir_ / "trace").string(), "upgrade"}, out, err), 5) << out << err;
  EXPECT_EQ(SentReports(dir_ / "trace"), 0u);
  window.Signal(SIGTERM);
  window.Wait(seconds(10));
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
}
#endif

}  // namespace
