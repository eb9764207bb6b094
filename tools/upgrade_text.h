// What people read of one device's upgrade, built from the run's state
// (upgrade_run_state.h): the live line of the running target, the plain
// lines where it cannot be redrawn, a target's failure, and the summary with
// its recovery sentences and, after an interrupt, the next step. In the
// language chosen (cli_words.h). Pure but for the words of a missing bus,
// which name IAP_VHID_DIR's value.
#pragma once

#include <string>

#include "live_block.h"
#include "upgrade_run_state.h"

namespace kez::cli::upgrade_text {

// A step as people read it.
std::string StepWords(UpgradeStep step);
// Why a target failed, in the command line's own words.
std::string Explain(const TargetOutcome& outcome);
// The sentence for a run that failed with this reason word and nothing more
// to tell (reasons.h).
std::string ReasonSentence(const std::string& reasonWord);

// The running target's line: its label padded to the widest of the run, the
// target's percent on the bar, then what it does now.
LiveLine Live(const UpgradeRunState& state, const TargetRow& row, bool plainDue);

// "keyboard B: the device refused the verify command".
std::string FailureLine(const TargetRow& row);

struct SummaryStyle {
  std::string recovery = "kez-iaptool upgrade";  // ReporterOptions::recovery
  bool portChosen = false;
  bool colour = false;  // upgraded in green, failed in red
};
// Every line of the summary, each ended; "" when nothing was attempted.
std::string Summary(const RunSummary& summary, const SummaryStyle& style);

// Wraps text in a colour's escape sequences: green or red.
std::string Green(const std::string& text);
std::string Red(const std::string& text);

}  // namespace kez::cli::upgrade_text
