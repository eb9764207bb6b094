// kez-iaptool upgrade on a terminal of 40 and 100 columns (a pseudo-terminal
// of that size), with and without -v, and with --quiet: the whole output
// played on a model terminal, then what stays on the screen checked.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "support/terminal_screen.h"
#include "upgrade_fixture.h"

namespace {

using e2e::UpgradeE2eTest;
using kez::test::TerminalScreen;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct TerminalRun {
  std::optional<int> exitStatus;  // nothing: killed at the time limit, or ended by a signal
  std::string output;
};

// Runs `argv` on a new pseudo-terminal `columns` wide and reads all it
// writes until it ends; killed after `limit`.
TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          unsigned short columns, std::chrono::milliseconds limit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program and its terminal are gone
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  const auto reapBy = std::chrono::steady_clock::now() + seconds(10);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= reapBy) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return run;
}

const char* const kTargetLabels[] = {"keyboard A (1 of 3)", "keyboard B (2 of 3)",
                                     "dongle (3 of 3)"};

bool IsVerbose(const std::string& row) {
  static const std::regex kVerbose(R"(^\[[0-9]+\.[0-9]{3} s\] .*)");
  return std::regex_match(row, kVerbose);
}

class TerminalTest : public UpgradeE2eTest {
 protected:
  // A whole upgrade on a terminal `columns` wide; `env` changes the tool's
  // environment (kez::test::Environment).
  TerminalRun Played(unsigned short columns, const std::vector<std::string>& options,
                     const std::vector<std::string>& env = {}) {
    auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
    std::vector<std::string> argv{KEZ_IAPTOOL, "upgrade"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> changes = ToolEnv();
    changes.insert(changes.end(), env.begin(), env.end());
    const TerminalRun run =
        RunOnTerminal(argv, kez::test::Environment(changes), columns, seconds(150));
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    return run;
  }
  std::vector<std::string> Screen(unsigned short columns, const std::vector<std::string>& options) {
    const TerminalRun run = Played(columns, options);
    // The terminal's own output processing ends each line feed with a
    // carriage return already.
    TerminalScreen screen;
    screen.Feed(run.output);
    EXPECT_TRUE(screen.Unknown().empty()) << screen.Unknown().front();
    return screen.Rows();
  }
};

struct Case {
  unsigned short columns;
  bool verbose;
};
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.columns << " columns" << (c.verbose ? ", -v" : "");
}

class TerminalWidthTest : public TerminalTest, public ::testing::WithParamInterface<Case> {};

// What stays: for each target one line, its last (done), within the width;
// verbose lines each on a row of their own; the summary.
TEST_P(TerminalWidthTest, TheScreenHoldsOneWholeFinalLinePerTarget) {
  const Case c = GetParam();
  const std::vector<std::string> rows =
      Screen(c.columns, c.verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
  std::string all;
  for (const std::string& row : rows) all += row + "\n";
  SCOPED_TRACE(all);

  int verboseRows = 0;
  for (const std::string& row : rows) {
    if (IsVerbose(row)) {
      ++verboseRows;
      continue;
    }
    // Nothing of a verbose line glued to another.
    EXPECT_EQ(row.find(" s] "), std::string::npos) << row;
  }
  EXPECT_EQ(verboseRows > 0, c.verbose);

  for (const char* label : kTargetLabels) {
    SCOPED_TRACE(label);
    std::vector<std::string> lines;
    for (const std::string& row : rows) {
      if (!IsVerbose(row) && row.rfind(label, 0) == 0) lines.push_back(row);
    }
    // One line: no redraw went to a line of its own, and nothing stale of
    // a step before stayed.
    ASSERT_EQ(lines.size(), 1u);
    // Redrawn lines fit, or a carriage return would miss their start (lines
    // written whole, such as verbose ones, may wrap as any text does).
    EXPECT_LT(TerminalScreen::Columns(lines[0]), c.columns) << lines[0];
    // Its last state: nothing of a step before is left on it.
    EXPECT_TRUE(lines[0].ends_with("  done")) << lines[0];
    if (c.columns >= 80) {
      EXPECT_NE(lines[0].find("[" + std::string(30, '#') + "] 100 %  done"), std::string::npos);
    }
  }

  const auto summary = std::find(rows.begin(), rows.end(), "Summary:");
  ASSERT_NE(summary, rows.end());
  ASSERT_GE(rows.end() - summary, 4);
  EXPECT_EQ(summary[1], "  keyboard A: upgraded");
  EXPECT_EQ(summary[2], "  keyboard B: upgraded");
  EXPECT_EQ(summary[3], "  dongle: upgraded");
}

INSTANTIATE_TEST_SUITE_P(Widths, TerminalWidthTest,
                         ::testing::Values(Case{40, false}, Case{40, true}, Case{100, false},
                                           Case{100, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::to_string(info.param.columns) +
                                  (info.param.verbose ? "Verbose" : "Plain");
                         });

// --quiet: the summary, and nothing of the progress, the status or the
// system's messages.
TEST_F(TerminalTest, QuietShowsTheSummaryOnly) {
  const std::vector<std::string> rows = Screen(100, {"--quiet"});
  EXPECT_EQ(rows,
            (std::vector<std::string>{"Summary:", "  keyboard A: upgraded",
                                      "  keyboard B: upgraded", "  dongle: upgraded",
                                      "The upgrade is complete; the device may be unplugged."}));
}

// Every line the live block drew, as a terminal shows each redraw: the text
// between controls and line ends that begins with a target's label.
std::vector<std::string> DrawnLines(const std::string& output) {
  static const std::regex kControl("\x1b\\[[0-9;]*[A-Za-z]");
  const std::string text = std::regex_replace(output, kControl, "\r");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string piece = text.substr(start, end - start);
    for (const char* label : kTargetLabels) {
      if (piece.rfind(label, 0) == 0) lines.push_back(piece);
    }
    start = end + 1;
  }
  return lines;
}

// The live line: labels padded so that every target's bar starts in one
// column, one percentage (the target's) on each line; colour for upgraded
// and failed on a terminal, none with NO_COLOR set or with TERM=dumb.
TEST_F(TerminalTest, BarsAlignWithOnePercentageAndColourOnlyWhereWanted) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {"a colour terminal", {"TERM=xterm-256color", "NO_COLOR"}, true},
      {"NO_COLOR=1", {"TERM=xterm-256color", "NO_COLOR=1"}, false},
      {"TERM=dumb", {"TERM=dumb", "NO_COLOR"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalRun run = Played(100, {}, c.env);
    std::set<std::size_t> barColumns;
    int drawn = 0;
    for (const std::string& line : DrawnLines(run.output)) {
      if (line.find('[') == std::string::npos) continue;
      ++drawn;
      barColumns.insert(line.find('['));
      EXPECT_EQ(line.find('%'), line.rfind('%')) << line;
    }
    EXPECT_GE(drawn, 3) << run.output;
    EXPECT_EQ(barColumns.size(), 1u) << run.output;
    TerminalScreen screen;
    screen.Feed(run.output);
    EXPECT_TRUE(screen.Unknown().empty()) << screen.Unknown().front();
    const std::vector<std::string>& colours = screen.Colours();
    if (c.colour) {
      // Green for each upgraded target, and back to normal after each.
      EXPECT_EQ(std::count(colours.begin(), colours.end(), "32"), 3) << run.output;
      EXPECT_EQ(std::count(colours.begin(), colours.end(), "0"), 3) << run.output;
    } else {
      EXPECT_TRUE(colours.empty()) << run.output;
    }
    const std::vector<std::string> rows = screen.Rows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), "  keyboard A: upgraded"), rows.end());
  }
}

// upgrade --all on a terminal of 40 columns: every line the bench draws in
// place fits the width (so each redraw lands on its own line), and what stays
// is the table in natural port order with no trailing blanks, then the tally.
TEST_F(TerminalTest, TheBenchFitsFortyColumns) {
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--count", "10", "--port", "1-2"});
  const TerminalRun run = RunOnTerminal({KEZ_IAPTOOL, "upgrade", "--all", "--jobs", "5"},
                                        kez::test::Environment(ToolEnv()), 40, seconds(300));
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  // Every stretch of text between controls and line ends: drawn lines within
  // 39 columns, whole lines (the table, the tally) within 40.
  static const std::regex kControl("\x1b\\[[0-9;]*[A-Za-z]");
  const std::string text = std::regex_replace(run.output, kControl, "\r");
  bool sawQueued = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string piece = text.substr(start, end - start);
    EXPECT_LE(TerminalScreen::Columns(piece), 40) << piece;
    sawQueued |= piece.find("queued") != std::string::npos;
    start = end + 1;
  }
  EXPECT_TRUE(sawQueued) << run.output;
  TerminalScreen screen;
  screen.Feed(run.output);
  EXPECT_TRUE(screen.Unknown().empty()) << screen.Unknown().front();
  const std::vector<std::string> rows = screen.Rows();
  std::vector<std::string> ports;
  for (const std::string& row : rows) {
    EXPECT_FALSE(row.ends_with(" ")) << row;
    if (row.rfind("1-2.", 0) == 0) ports.push_back(row.substr(0, row.find(' ')));
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) expected.push_back("1-2." + std::to_string(i));
  // Once each: the lines drawn in place gave way to the table.
  EXPECT_EQ(ports, expected);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "10 upgraded, 0 failed, 0 left incomplete");
}

}  // namespace
