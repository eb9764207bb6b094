// What --all and --watch make of a child's lines, and --watch's summary of
// finished devices, without running a process.
#include "many_jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exit_codes.h"

namespace {

using kez::cli::JobReport;
using kez::cli::WatchSummary;
using nlohmann::json;

// Builds a child that has started and ended. With a reason it also carries a result event; without
// one, `result` keeps its initial value, so a test can make the exit status the only evidence.
JobReport Ended(const std::string& port, int exitStatus, const char* reason = nullptr) {
  JobReport job;
  job.port = port;
  job.started = true;
  job.exitStatus = exitStatus;
  if (reason != nullptr) {
    job.result = {{"event", "result"}, {"reason", reason}, {"exit_status", exitStatus}};
  }
  return job;
}

TEST(JobReportTest, AWarningEventIsTakenWithItsSentence) {
  JobReport job;
  std::string warning;
  const json event{{"event", "warning"},
                   {"what", "record"},
                   {"reason", "file"},
                   {"message", "--record r.jsonl: this attempt was not recorded: File too large"}};
  EXPECT_TRUE(job.TakeEvent(event, warning));
  EXPECT_EQ(warning, "--record r.jsonl: this attempt was not recorded: File too large");
  // Other events carry no warning.
  warning.clear();
  // The string is cleared first because the event before filled it; otherwise a leftover sentence
  // could not be told from a new one.
  EXPECT_TRUE(
      job.TakeEvent({{"event", "phase"}, {"target", "dongle"}, {"phase", "erasing"}}, warning));
  EXPECT_EQ(warning, "");
  EXPECT_EQ(job.phase, "erasing");
  // A JSON string is valid JSON but not an object, so it is turned down with false instead of
  // being read for keys.
  EXPECT_FALSE(job.TakeEvent(json("not an object"), warning));
}

TEST(JobReportTest, StderrIsKeptBoundedAndNamesAFailureWithoutEvents) {
  // No reason is given, so there is no result event and `Detail()` has only stderr and the exit
  // status to go on.
  JobReport job = Ended("1-1.1", 1);
  job.TakeStderr("");
  for (int i = 0; i < 100; ++i) job.TakeStderr("line " + std::to_string(i));
  // The sentence is 34 characters, 1034 with the padding. The bound of 300 must cut the end and
  // keep the start, since the start names the failure.
  job.TakeStderr("kez-iaptool: the package is spoilt" + std::string(1000, '!'));
  EXPECT_EQ(job.stderrTail.size(), 4u);
  EXPECT_LE(job.stderrTail.back().size(), 300u);
  // `rfind` with position 0 can match only at the start, so this asks whether the text begins with
  // the sentence.
  EXPECT_EQ(job.Detail().rfind("kez-iaptool: the package is spoilt", 0), 0u) << job.Detail();
  EXPECT_NE(job.Detail().find("exit status 1"), std::string::npos) << job.Detail();
  // A failure its result tells is told by it.
  JobReport told = Ended("1-1.1", 1, "timeout");
  // The outermost braces make an array and the next pair its single object, the shape in which a
  // result lists its targets.
  told.result["targets"] = {{{"target", "dongle"}, {"status", "failed"}, {"step", "program"}}};
  told.TakeStderr("something else");
  EXPECT_EQ(told.Detail().rfind("dongle: program", 0), 0u) << told.Detail();
}

TEST(JobReportTest, WentAwayIsTheDeviceLeavingNotAnyFailure) {
  struct Row {
    int exitStatus;
    const char* reason;
    bool wentAway;
  };
  // Status and reason decide together: `kExitNoDevice` is enough alone, while `kExitFailed` counts
  // only with the reason "gone". A device in use is still there, so it has not gone away.
  const Row rows[] = {
      {kez::cli::kExitNoDevice, nullptr, true},     {kez::cli::kExitFailed, "gone", true},
      {kez::cli::kExitFailed, "timeout", false},    {kez::cli::kExitOk, nullptr, false},
      {kez::cli::kExitInterrupted, nullptr, false}, {kez::cli::kExitInUse, nullptr, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Ended("1-1", row.exitStatus, row.reason).WentAway(), row.wentAway)
        << row.exitStatus << " " << (row.reason ? row.reason : "");
  }
  // Gone in the failed target only.
  JobReport job = Ended("1-1", kez::cli::kExitFailed);
  // This result has no reason at its top level, so the answer can come only from looking through
  // the targets.
  job.result = {{"targets", {{{"target", "dongle"}, {"status", "failed"}, {"reason", "gone"}}}}};
  EXPECT_TRUE(job.WentAway());
}

// Each step: "+PORT" a device arrives there; "PORT=STATUS" its attempt ends
// (ok, gone, failed).
struct SummaryRow {
  const char* name;
  std::vector<std::string> steps;
  int upgraded;
  // A "gone" attempt counts here unless a later arrival is taken for the same device.
  int failed;
  // Counts moves, not devices: one device going from 1-2 to 1-3 to 1-4 gives 2.
  int moved;
};

TEST(WatchSummaryTest, ADeviceReturningAtAnotherPortIsOneDevice) {
  // A gone device is joined to an arrival elsewhere only when nothing came between. In "another
  // outcome came between", 1-5 ends after 1-2 is gone, so 1-3 counts as a new device: 1-5 and 1-3
  // are upgraded, 1-2 stays failed and nothing moved.
  const SummaryRow rows[] = {
      {"returns after its attempt ended", {"+1-2", "1-2=gone", "+1-3", "1-3=ok"}, 1, 0, 1},
      {"returns before its attempt gave up", {"+1-2", "+1-3", "1-2=gone", "1-3=ok"}, 1, 0, 1},
      {"returns and fails there", {"+1-2", "1-2=gone", "+1-3", "1-3=failed"}, 0, 1, 1},
      {"moves twice", {"+1-2", "1-2=gone", "+1-3", "1-3=gone", "+1-4", "1-4=ok"}, 1, 0, 2},
      {"another outcome came between",
       {"+1-5", "+1-2", "1-2=gone", "1-5=ok", "+1-3", "1-3=ok"},
       2,
       1,
       0},
      {"an arrival came between",
       {"+1-2", "1-2=gone", "+1-2", "+1-3", "1-2=ok", "1-3=ok"},
       2,
       1,
       0},
      {"a plain failure does not move", {"+1-2", "1-2=failed", "+1-3", "1-3=ok"}, 1, 1, 0},
  };
  for (const SummaryRow& row : rows) {
    SCOPED_TRACE(row.name);
    WatchSummary summary;
    for (const std::string& step : row.steps) {
      if (step[0] == '+') {
        summary.Arrived(step.substr(1));
        continue;
      }
      // "1-2=gone" splits at the first '=' into port "1-2" and outcome "gone".
      const std::string port = step.substr(0, step.find('='));
      const std::string how = step.substr(step.find('=') + 1);
      // Whatever is neither "ok" nor "gone" ends as a timeout, so a misspelt outcome in a row
      // would play as a plain failure.
      const JobReport job = how == "ok"     ? Ended(port, kez::cli::kExitOk)
                            : how == "gone" ? Ended(port, kez::cli::kExitFailed, "gone")
                                            : Ended(port, kez::cli::kExitFailed, "timeout");
      summary.Finished(job, {{"port", port}, {"status", job.Status()}});
    }
    // Read only after the last step, because a later arrival can still turn a failure into a move.
    EXPECT_EQ(summary.Upgraded(), row.upgraded);
    EXPECT_EQ(summary.Failed(), row.failed);
    EXPECT_EQ(summary.Moved(), row.moved);
  }
}

TEST(WatchSummaryTest, TheEarlierPortNamesWhereItsDeviceWentOn) {
  WatchSummary summary;
  summary.Arrived("1-2");
  // No other port has seen an arrival yet, so the ending cannot say where the device went.
  EXPECT_FALSE(summary.Finished(Ended("1-2", kez::cli::kExitNoDevice), {{"port", "1-2"}}).movedTo);
  // The arrival itself returns the port the device is taken to have left.
  EXPECT_EQ(summary.Arrived("1-3"), std::optional<std::string>("1-2"));
  const auto ending = summary.Finished(Ended("1-3", kez::cli::kExitOk), {{"port", "1-3"}});
  EXPECT_EQ(ending.continued, std::optional<std::string>("1-2"));
  // The entry for 1-2 was handed over before the move was known, so it must be amended afterwards.
  // `value` yields the empty default for a missing key, which fails the comparison instead of
  // throwing.
  EXPECT_EQ(summary.Ports().at("1-2").device.value("moved_to", ""), "1-3");
  EXPECT_EQ(summary.Ports().at("1-3").device.value("continues", ""), "1-2");
  EXPECT_EQ(summary.Upgraded(), 1);
  EXPECT_EQ(summary.Failed(), 0);
}

// A long shift keeps one entry per port, whatever the number of devices.
TEST(WatchSummaryTest, AShiftKeepsOneEntryPerPort) {
  WatchSummary summary;
  const std::string ports[] = {"1-1", "1-2", "1-3"};
  for (int i = 0; i < 3000; ++i) {
    const std::string& port = ports[i % 3];
    summary.Arrived(port);
    // Every tenth attempt fails, 300 in all. The reason is a timeout and not "gone", so no failure
    // is joined to the next arrival and each attempt counts once.
    const JobReport job = i % 10 == 0 ? Ended(port, kez::cli::kExitFailed, "timeout")
                                      : Ended(port, kez::cli::kExitOk);
    summary.Finished(job, {{"port", port}});
  }
  EXPECT_EQ(summary.Ports().size(), 3u);
  EXPECT_EQ(summary.Upgraded() + summary.Failed(), 3000);
  // `i % 3` deals 3000 attempts evenly over three ports, 1000 each; the entry counts them instead
  // of storing them.
  EXPECT_EQ(summary.Ports().at("1-1").attempts, 1000u);
}

}  // namespace
