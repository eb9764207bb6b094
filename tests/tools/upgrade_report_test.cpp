// One device's upgrade as the command line tells it, without a device or a
// terminal: the run's state fed the engine's callbacks, what an interrupt
// does, the summary's words and the result event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_words.h"
#include "console.h"
#include "exit_codes.h"
#include "interrupt_policy.h"
#include "live_block.h"
#include "upgrade_json_events.h"
#include "upgrade_run_state.h"
#include "upgrade_text.h"

namespace {

using kez::TargetOutcome;
using kez::TargetType;
using kez::UpgradeStep;
using kez::cli::InterruptAction;
using kez::cli::InterruptPolicy;
using kez::cli::RunSummary;
using kez::cli::TargetStatus;
using kez::cli::UpgradeRunState;
using Change = kez::DeviceChange;
using Failure = kez::FailureKind;
using Clock = std::chrono::steady_clock;

TEST(InterruptPolicyTest, OutsideTheSpanStopsAtOnceInsideFinishesThenAborts) {
  struct Case {
    const char* name;
    std::vector<bool> inSpan;  // one request each
    std::vector<InterruptAction> actions;
    bool stop;
    bool abort;
  };
  const Case cases[] = {
      {"before any erase", {false}, {InterruptAction::StopNow}, false, false},
      {"once while writing", {true}, {InterruptAction::FinishTargetThenStop}, true, false},
      {"twice while writing",
       {true, true},
       {InterruptAction::FinishTargetThenStop, InterruptAction::AbortAfterExchange},
       true,
       true},
      {"three times while writing",
       {true, true, true},
       {InterruptAction::FinishTargetThenStop, InterruptAction::AbortAfterExchange,
        InterruptAction::AlreadyAborting},
       true,
       true},
      // The first let the target finish; between targets the second stops.
      {"once while writing, again between targets",
       {true, false},
       {InterruptAction::FinishTargetThenStop, InterruptAction::StopNow},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterruptPolicy policy;
    EXPECT_FALSE(policy.Interrupted());
    std::vector<InterruptAction> actions;
    for (const bool inSpan : c.inSpan) actions.push_back(policy.Take(inSpan));
    EXPECT_EQ(actions, c.actions);
    EXPECT_TRUE(policy.Interrupted());
    EXPECT_EQ(policy.StopRequested(), c.stop);
    EXPECT_EQ(policy.AbortRequested(), c.abort);
  }
}

// A run of all three targets played on the state: each target given here
// ends as said, in run order; one left out never began (or is cut off when
// `running` names it).
struct Ending {
  TargetType target;
  bool upgraded;
  UpgradeStep step;
  Failure failure;
  Change change;
  long holderPid = 0;
};

UpgradeRunState Play(const std::vector<Ending>& endings,
                     std::optional<TargetType> running = std::nullopt, int counter = 0) {
  UpgradeRunState state;
  state.TakeTargets([](TargetType) { return true; });
  state.RunBegins();
  const auto now = Clock::now();
  for (const Ending& e : endings) {
    state.BeginTarget(e.target, now);
    state.BeginStep(e.target, UpgradeStep::Erasing, now);
    state.BeginStep(e.target, e.step, now);
    TargetOutcome outcome;
    outcome.target = e.target;
    outcome.upgraded = e.upgraded;
    outcome.step = e.step;
    outcome.failure = e.failure;
    outcome.change = e.change;
    outcome.holderPid = e.holderPid;
    outcome.command = "verify";
    state.EndTarget(outcome);
  }
  if (running) {
    state.BeginTarget(*running, now);
    state.BeginStep(*running, UpgradeStep::Erasing, now);
    state.BeginStep(*running, UpgradeStep::Writing, now);
    state.TakeCounter(*state.Current(), counter);
  }
  return state;
}

const Ending kAUpgraded{TargetType::KeyboardA, true, UpgradeStep::Finishing, Failure::None,
                        Change::Written};
const Ending kBUpgraded{TargetType::KeyboardB, true, UpgradeStep::Finishing, Failure::None,
                        Change::Written};
const Ending kDongleUpgraded{TargetType::Dongle, true, UpgradeStep::Finishing, Failure::None,
                             Change::Written};

TEST(UpgradeRunStateTest, TheRunComesToItsStatusReasonAndWhatEachTargetHolds) {
  struct Case {
    const char* name;
    std::vector<Ending> endings;
    std::optional<TargetType> running;
    bool interrupted;
    int exitStatus;
    std::string reason;
    std::vector<std::string> firmware;  // keyboard A, keyboard B, dongle
    const char* incomplete;             // the first target to recover; nullptr: none
    int runPercent;
  };
  const Case cases[] = {
      {"every target upgraded",
       {kAUpgraded, kBUpgraded, kDongleUpgraded},
       std::nullopt,
       false,
       kez::cli::kExitOk,
       "",
       {"new", "new", "new"},
       nullptr,
       100},
      {"verification refused after A",
       {kAUpgraded,
        {TargetType::KeyboardB, false, UpgradeStep::Verifying, Failure::DeviceRefused,
         Change::PartlyWritten}},
       std::nullopt,
       false,
       kez::cli::kExitFailed,
       "refused",
       {"new", "incomplete", "unchanged"},
       "keyboard B",
       33},
      // Nothing was changed: the status says what kept it from the device.
      {"in use before anything was sent",
       {{TargetType::KeyboardA, false, UpgradeStep::Searching, Failure::InUse, Change::Untouched,
         27461}},
       std::nullopt,
       false,
       kez::cli::kExitInUse,
       "in use",
       {"unchanged", "unchanged", "unchanged"},
       nullptr,
       0},
      // One signal while B was written: B finished, the dongle never began.
      {"interrupted after B",
       {kAUpgraded, kBUpgraded},
       std::nullopt,
       true,
       kez::cli::kExitInterrupted,
       "interrupted",
       {"new", "new", "unchanged"},
       nullptr,
       66},
      // Two signals: B cut off while it was written.
      {"aborted while B was written",
       {kAUpgraded,
        {TargetType::KeyboardB, false, UpgradeStep::Writing, Failure::Interrupted,
         Change::PartlyWritten}},
       std::nullopt,
       true,
       kez::cli::kExitInterrupted,
       "interrupted",
       {"new", "incomplete", "unchanged"},
       "keyboard B",
       33},
      // Once another program answered after this run wrote, no target can be told.
      {"another program after a write",
       {kAUpgraded,
        {TargetType::KeyboardB, false, UpgradeStep::Writing, Failure::OtherProgram,
         Change::PartlyWritten}},
       std::nullopt,
       false,
       kez::cli::kExitFailed,
       "other program",
       {"unknown", "unknown", "unknown"},
       "keyboard B",
       33},
      // Cut off by a signal outside its span: still running when summed up.
      {"interrupted while searching for the dongle",
       {kAUpgraded, kBUpgraded},
       TargetType::Dongle,
       true,
       kez::cli::kExitInterrupted,
       "interrupted",
       {"new", "new", "unchanged"},
       nullptr,
       70},  // the dongle's erase counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRunState state = Play(c.endings, c.running);
    const int status =
        state.ExitStatus(/*runResult=*/c.exitStatus == kez::cli::kExitOk ? 1 : 0, c.interrupted);
    EXPECT_EQ(status, c.exitStatus);
    const RunSummary summary = state.Summarize(status, "");
    EXPECT_TRUE(summary.attempted);
    EXPECT_EQ(summary.reason, c.reason);
    std::vector<std::string> firmware;
    for (const auto& e : summary.entries) firmware.push_back(e.firmware);
    EXPECT_EQ(firmware, c.firmware);
    // Compared as texts: equal literals need not share an address.
    const std::string incomplete =
        summary.incomplete.empty() ? "(none)" : summary.incomplete.front()->name;
    EXPECT_EQ(incomplete, c.incomplete == nullptr ? "(none)" : c.incomplete);
    EXPECT_EQ(summary.runPercent, c.runPercent);
    // No target is left running once summed up.
    for (const auto& e : summary.entries) EXPECT_NE(e.row->status, TargetStatus::Running);
  }
}

TEST(UpgradeRunStateTest, ProgressTakesTheCounterWithinTheStepsBandAndNeverGoesBack) {
  UpgradeRunState state = Play({}, TargetType::KeyboardA, 0);
  auto& row = *state.Current();
  struct Step {
    int counter;
    int phase;
    int overall;
    bool event;
  };
  // Writing is the counter's 10..55.
  const Step steps[] = {
      {3, 0, 10, false},    // left over from the erase: the step has not moved it
      {10, 0, 10, false},   // nothing new since the event before
      {32, 48, 32, true},   // 22 of 45
      {20, 48, 32, false},  // never backwards
      {55, 100, 55, true}, {70, 100, 55, false},  // beyond the band: the next step's
  };
  state.ProgressWorthAnEvent(row);  // 0 % given as the step began
  for (const Step& s : steps) {
    SCOPED_TRACE(s.counter);
    state.TakeCounter(row, s.counter);
    EXPECT_EQ(row.phasePercent, s.phase);
    EXPECT_EQ(row.overall, s.overall);
    EXPECT_EQ(state.ProgressWorthAnEvent(row), s.event);
  }
}

// The live line: every label as wide as the widest, so the bars of all
// targets start in one column; one percentage, the target's.
TEST(UpgradeTextTest, LiveLinesAlignAndCarryOnePercentage) {
  kez::cli::SetLanguage(kez::cli::Language::English);
  UpgradeRunState state = Play({kAUpgraded, kBUpgraded}, TargetType::Dongle, 32);
  const auto& rows = state.Rows();
  std::vector<std::size_t> bars;
  for (const auto& row : rows) {
    const kez::cli::LiveLine line = kez::cli::upgrade_text::Live(state, row, false);
    const std::string drawn = kez::cli::LiveBlock::Layout(line, 100);
    SCOPED_TRACE(drawn);
    bars.push_back(drawn.find('['));
    EXPECT_EQ(drawn.find('%'), drawn.rfind('%'));  // one percentage
  }
  EXPECT_EQ(bars, std::vector<std::size_t>(3, bars[0]));
  EXPECT_EQ(kez::cli::LiveBlock::Layout(kez::cli::upgrade_text::Live(state, rows[2], false), 100),
            "dongle (3 of 3)      [#########.....................]  32 %  writing\xE2\x80\xA6");
  EXPECT_EQ(kez::cli::upgrade_text::Live(state, rows[2], true).plain,
            "dongle (3 of 3): 32 % (writing)");
}

// The summary: the reason word only where the words do not say it, colour
// only when asked, and after an interrupt the next step with what each
// target holds and the command that finishes the job.
TEST(UpgradeTextTest, SummaryLines) {
  kez::cli::SetLanguage(kez::cli::Language::English);
  struct Case {
    const char* name;
    std::vector<Ending> endings;
    bool interrupted;
    bool colour;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"aborted while B was written",
       {kAUpgraded,
        {TargetType::KeyboardB, false, UpgradeStep::Writing, Failure::Interrupted,
         Change::PartlyWritten}},
       true,
       false,
       {"  keyboard B: failed while writing: interrupted\n", "Overall: 33 % of the upgrade done.\n",
        "Next step: keyboard A holds the new firmware; keyboard B was left half written; dongle "
        "holds its old firmware, untouched. Run kez-iaptool upgrade --port 1-2 to finish the "
        "upgrade.\n"},
       {"(interrupted)", "\x1b["}},
      {"interrupted after A",
       {kAUpgraded},
       true,
       true,
       {"  keyboard A: \x1b[32mupgraded\x1b[0m\n", "  keyboard B: not attempted\n",
        "Next step: keyboard A holds the new firmware; keyboard B holds its old firmware, "
        "untouched; dongle holds its old firmware, untouched. Run kez-iaptool upgrade --port "
        "1-2 to finish the upgrade.\n"},
       {}},
      {"in use",
       {{TargetType::KeyboardA, false, UpgradeStep::Searching, Failure::InUse, Change::Untouched,
         27461}},
       false,
       true,
       {"  keyboard A: \x1b[31mfailed while searching: in use by another program (process "
        "27461)\x1b[0m\n"},
       {"(in use)", "Next step"}},
      {"verification refused",
       {kAUpgraded,
        {TargetType::KeyboardB, false, UpgradeStep::Verifying, Failure::DeviceRefused,
         Change::PartlyWritten}},
       false,
       false,
       {"  keyboard B: failed while verifying: the device refused the verify command\n",
        "keyboard B was left without complete firmware: run kez-iaptool upgrade --port 1-2 "
        "again now"},
       {"Next step", "(refused)"}},
      // A reason the words do not say is given in parentheses.
      {"gone while writing",
       {{TargetType::KeyboardA, false, UpgradeStep::Writing, Failure::DeviceGone,
         Change::PartlyWritten}},
       false,
       false,
       {"  keyboard A: failed while writing: the device went away during the verify command "
        "(gone)\n"},
       {}},
      {"every target upgraded",
       {kAUpgraded, kBUpgraded, kDongleUpgraded},
       false,
       false,
       {"The upgrade is complete; the device may be unplugged.\n"},
       {"Overall", "Next step", "Firmware now"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRunState state = Play(c.endings);
    for (const auto& row : state.Rows()) {
      // The user named the port: the commands name it too.
      if (row.status != TargetStatus::NotAttempted) state.Find(row.type)->port = "1-2";
    }
    const int status = state.ExitStatus(c.endings.size() == 3 ? 1 : 0, c.interrupted);
    kez::cli::upgrade_text::SummaryStyle style;
    style.portChosen = true;
    style.colour = c.colour;
    const std::string text = kez::cli::upgrade_text::Summary(state.Summarize(status, ""), style);
    for (const std::string& s : c.present)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const std::string& s : c.absent)
      EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

// The next step in Chinese: the same facts and the same command.
TEST(UpgradeTextTest, NextStepInChinese) {
  kez::cli::SetLanguage(kez::cli::Language::Chinese);
  UpgradeRunState state = Play({kAUpgraded});
  const std::string text = kez::cli::upgrade_text::Summary(
      state.Summarize(state.ExitStatus(0, true), ""), kez::cli::upgrade_text::SummaryStyle{});
  kez::cli::SetLanguage(kez::cli::Language::English);
  EXPECT_NE(text.find("下一步：keyboard A为新固件；keyboard B保持原固件，未改动；dongle保持原固件，"
                      "未改动。运行 kez-iaptool upgrade 即可完成升级。\n"),
            std::string::npos)
      << text;
}

TEST(UpgradeJsonTest, FailuresCarryTheirSentenceAndIdsAreHexPairs) {
  EXPECT_EQ(kez::cli::upgrade_json::IdPair(0x4B45, 0x5a11),
            (nlohmann::json{{"vendor_id", "0x4b45"}, {"product_id", "0x5a11"}}));
  UpgradeRunState state = Play({kAUpgraded,
                                {TargetType::KeyboardB, false, UpgradeStep::Writing,
                                 Failure::Interrupted, Change::PartlyWritten}});
  const RunSummary summary = state.Summarize(kez::cli::kExitInterrupted, "");
  const auto result = kez::cli::upgrade_json::Result(
      summary, [](const auto&) { return std::string("interrupted"); },
      [](const auto&) { return std::string("kez-iaptool upgrade"); }, "interrupted");
  EXPECT_EQ(result["reason"], "interrupted");
  EXPECT_EQ(result["message"], "interrupted");
  EXPECT_EQ(result["incomplete"], "keyboard B");
  EXPECT_EQ(result["targets"][1]["message"], "interrupted");
  EXPECT_EQ(result["targets"][1]["recovery"], "kez-iaptool upgrade");
  // The version rides on the stream's first line only.
  kez::cli::upgrade_json::Stream stream;
  EXPECT_NE(stream.Line(result).find("\"version\":3"), std::string::npos);
  EXPECT_EQ(stream.Line(result).find("\"version\""), std::string::npos);
}

TEST(ConsoleTest, ColourOnlyOnARedrawnTerminalWithoutNoColorOrDumbTerm) {
  struct Case {
    bool redraw;
    const char* noColor;
    const char* term;
    bool colour;
  };
  const Case cases[] = {
      {true, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, true},
      {true, "", "xterm", true},  // set but empty: not asked
      {true, "1", "xterm", false},
      {true, "0", "xterm", false},
      {true, nullptr, "dumb", false},
      {false, nullptr, "xterm", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kez::cli::ColourAllowed(c.redraw, c.noColor, c.term), c.colour)
        << c.redraw << " NO_COLOR=" << (c.noColor ? c.noColor : "(unset)")
        << " TERM=" << (c.term ? c.term : "(unset)");
  }
}

}  // namespace
