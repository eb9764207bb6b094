// What kez-iaptool upgrade says in each situation a user meets, against
// iap-devsim: the line people read, the JSON reason, the exit status and the
// command that recovers the device, if one is needed.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::UpgradeE2eTest;
using std::chrono::seconds;

// One run of the tool and what it must say. Only the Table test reads `sim` and `args`; the tests
// that start their programs themselves leave both empty and pass the row to Expect, which reads
// the fields from `exitStatus` on. The strings are dereferenced there, so "nothing" is written as
// "" and not as a null pointer.
struct Situation {
  const char* name;
  // An empty vector is not the same as nothing: it starts a simulator without extra arguments, as
  // the "bad file" row does.
  std::optional<std::vector<std::string>> sim;  // nothing: no simulator
  std::vector<std::string> args;                // after "upgrade --json"
  int exitStatus;
  const char* reason;
  const char* line;      // people's words, on stderr
  const char* recovery;  // the failed target's recovery command; "" for none
  const char* sentence;  // the recovery sentence people read; "" for none
  // Each listed target's "firmware" in the result, in order; people read the
  // same in one sentence when a run failed after a device was changed.
  const char* firmware = "";
  // Left at "", it demands that stderr has no "Firmware now:" at all.
  const char* firmwareSentence = "";
};

// Expect holds the checks that the upgrade tests share: it compares one run's exit status, event
// stream and stderr with a Situation. Tests add only what is special to them.
class SituationTest : public UpgradeE2eTest {
 protected:
  // The result event of a --json stream.
  static nlohmann::json Result(const std::string& out) {
    nlohmann::json last;
    std::istringstream lines(out);
    // Each line overwrites the one before, so the result has to be the stream's last line. With
    // exceptions off, a line that is not JSON becomes a discarded value instead of ending the test
    // by a throw.
    for (std::string line; std::getline(lines, line);)
      last = nlohmann::json::parse(line, nullptr, false);
    return last;
  }

  static nlohmann::json FailedTarget(const nlohmann::json& result) {
    // The first failed target is returned. Without one the caller gets a JSON null, so it has to
    // check is_object() before reading fields, because value() throws on anything but an object.
    for (const auto& t : result.value("targets", nlohmann::json::array())) {
      if (t.value("status", "") == "failed") return t;
    }
    return nullptr;
  }

  void Expect(const Situation& row, std::optional<int> code, const std::string& out,
              const std::string& err) {
    // `code` is empty when the tool was killed or ended by a signal, and an empty optional equals
    // no status, so that fails here too.
    EXPECT_EQ(code, row.exitStatus) << out << err;
    kez::test::ExpectValidEventStream(out);
    const nlohmann::json result = Result(out);
    // The null default makes a missing reason an ordinary mismatch.
    EXPECT_EQ(result.value("reason", nlohmann::json()), row.reason) << out;
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
    std::string firmware;
    for (const auto& t : result.value("targets", nlohmann::json::array())) {
      // Joins the states with single spaces: incomplete, unchanged, unchanged become "incomplete
      // unchanged unchanged". A target without the field adds "?", which no row expects, and a
      // result without targets gives "", the default of `firmware`.
      firmware += (firmware.empty() ? "" : " ") + t.value("firmware", "?");
    }
    EXPECT_EQ(firmware, row.firmware) << out;
    if (*row.firmwareSentence != '\0') {
      EXPECT_NE(err.find(row.firmwareSentence), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("Firmware now:"), std::string::npos) << err;
    }
    const nlohmann::json failed = FailedTarget(result);
    if (*row.recovery != '\0') {
      // Stops here because the next line reads a field of `failed`. An ASSERT returns from Expect
      // alone; the calling test goes on with its next row.
      ASSERT_TRUE(failed.is_object()) << out;
      EXPECT_EQ(failed.value("recovery", ""), row.recovery) << out;
      EXPECT_NE(err.find(row.sentence), std::string::npos) << err;
    } else {
      // No recovery command also means that no target may be reported as left incomplete, neither
      // in the JSON nor in the words that the recovery sentences share.
      EXPECT_TRUE(result.value("incomplete", nlohmann::json()).is_null()) << out;
      EXPECT_EQ(err.find("without complete firmware"), std::string::npos) << err;
    }
    // The window's instructions stay in the window.
    for (const char* window : {"please click ok", "after you click start", "[Err#"}) {
      EXPECT_EQ(err.find(window), std::string::npos) << err;
    }
  }
};

// Each row gets a fresh simulator, if it wants one, and a single upgrade with --json, which gives
// the events on stdout and the words on stderr in one run.
TEST_F(SituationTest, Table) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool reads it. The string carries its length, so all 4096 zero bytes are written.
  std::ofstream(dir_ / "zeros.bin", std::ios::binary) << std::string(4096, '\0');
  // The status separates runs that changed a device from those that did not: the three rows with
  // status 1 have a target that is "new" or "incomplete", the others use 2, 3, 4 or 6. A failed
  // target need not have a recovery command: when the device vanishes after keyboard A's end,
  // keyboard B fails, but A is complete and B is as before, so `recovery` is "".
  const Situation rows[] = {
      {"silent device",
       std::vector<std::string>{"--silent-cmd", "0x84"},
       {},
       3,
       "not answering",
       "keyboard A: the device is plugged in but did not answer the device information request",
       "",
       "",
       "unchanged unchanged unchanged"},
      {"refused block",
       std::vector<std::string>{"--refuse-block", "40"},
       {},
       1,
       "refused",
       "keyboard A: the device refused the program command",
       "kez-iaptool upgrade",
       "keyboard A was left without complete firmware: run the upgrade again without unplugging "
       "it, "
       "and it will be recovered.",
       "incomplete unchanged unchanged",
       "Firmware now: as before on keyboard B, dongle; incomplete on keyboard A."},
      {"vanish mid-write",
       std::vector<std::string>{"--vanish-after", "20"},
       {},
       1,
       "gone",
       "keyboard A: the device went away during the program command",
       "kez-iaptool upgrade",
       "keyboard A was left without complete firmware: plug it back in and run kez-iaptool "
       "upgrade, "
       "and it will be recovered.",
       "incomplete unchanged unchanged",
       "Firmware now: as before on keyboard B, dongle; incomplete on keyboard A."},
      // Gone right after keyboard A's end (its 179th frame): keyboard B
      // finds nothing, yet keyboard A was changed.
      {"vanish after a target",
       std::vector<std::string>{"--vanish-after", "179"},
       {},
       1,
       "no device",
       "keyboard B: no device of the package is plugged in",
       "",
       "",
       "new unchanged unchanged",
       "Firmware now: new on keyboard A; as before on keyboard B, dongle."},
      {"two devices",
       std::vector<std::string>{"--count", "2", "--port", "1-4"},
       {},
       6,
       "ambiguous",
       "2 devices of this package are plugged in; nothing was sent. Choose one with --port PORT",
       "",
       ""},
      {"wrong port",
       std::vector<std::string>{"--count", "2", "--port", "1-4"},
       {"--port", "1-9"},
       3,
       "no such port",
       "nothing is plugged in at port 1-9; nothing was sent. Devices of this package are at: "
       "1-4.1, 1-4.2",
       "",
       ""},
      {"bad file",
       std::vector<std::string>{},
       {"--package", (dir_ / "zeros.bin").string(), "--allow-unsigned"},
       4,
       "input",
       "zeros.bin: bad Magic",
       "",
       ""},
      {"record file that cannot be written",
       std::nullopt,
       {"--record", (dir_ / "no-such-folder" / "record.jsonl").string()},
       2,
       "file",
       "kez-iaptool upgrade: error: --record ",
       "",
       ""},
  };
  for (const Situation& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared outside the `if` so that the simulator lives until the tool has ended.
    std::unique_ptr<kez::test::DevsimProcess> sim;
    if (row.sim) sim = StartDevices(KEZ_RESOURCE_151_FILE, *row.sim);
    std::vector<std::string> args{"upgrade", "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string out, err;
    const auto code = Tool(args, out, err);
    Expect(row, code, out, err);
    // Ended before the next row starts its own, as rows such as "two devices" depend on how many
    // devices are plugged in.
    if (sim) sim->Stop(seconds(10));
  }
}

// info meets the same situations, and says them with the same words and
// statuses: its one JSON document ends with the exit status, the reason word
// and the sentence people read on stderr.
TEST_F(SituationTest, InfoTable) {
  // A type of its own because info prints one document instead of an event stream, so Expect and
  // its target checks do not apply.
  struct InfoSituation {
    const char* name;
    std::optional<std::vector<std::string>> sim;  // nothing: no simulator
    std::vector<std::string> args;                // after "info --json"
    std::string bus;                              // IAP_VHID_DIR; "": the simulator's
    int exitStatus;
    const char* reason;
    const char* line;  // on stderr, after "kez-iaptool info: error: "
  };
  const InfoSituation rows[] = {
      {"silent device",
       std::vector<std::string>{"--silent-cmd", "0x84"},
       {},
       "",
       3,
       "not answering",
       "is plugged in but did not answer the device information request"},
      {"two devices",
       std::vector<std::string>{"--count", "2", "--port", "1-4"},
       {},
       "",
       6,
       "ambiguous",
       "2 devices of this package are plugged in"},
      {"wrong port",
       std::vector<std::string>{"--count", "2", "--port", "1-4"},
       {"--port", "1-9"},
       "",
       3,
       "no such port",
       "nothing is plugged in at port 1-9"},
      {"missing bus",
       std::nullopt,
       {},
       (dir_ / "no-such-bus").string(),
       3,
       "no bus",
       "IAP_VHID_DIR names"},
  };
  for (const InfoSituation& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<kez::test::DevsimProcess> sim;
    if (row.sim) sim = StartDevices(KEZ_RESOURCE_151_FILE, *row.sim);
    // Run takes the whole command line and the environment, where Tool takes only the arguments;
    // the "missing bus" row needs its own environment.
    std::vector<std::string> args{KEZ_IAPTOOL, "info", "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::vector<std::string> env = ToolEnv();
    // This needs IAP_VHID_DIR to be the first entry of ToolEnv(); if that order changes, another
    // variable is overwritten here.
    if (!row.bus.empty()) env[0] = "IAP_VHID_DIR=" + row.bus;
    std::string out, err;
    const auto code = Run(args, env, out, err, seconds(150));
    EXPECT_EQ(code, row.exitStatus) << out << err;
    // All of stdout is parsed at once, so a second document or stray text after the first makes it
    // invalid and fails the is_object() check.
    const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << out;
    // The defaults here and below are values that no row expects, so a missing field fails as a
    // mismatch.
    EXPECT_EQ(doc.value("exit_status", -1), row.exitStatus) << out;
    EXPECT_EQ(doc.value("reason", ""), row.reason) << out;
    EXPECT_NE(doc.value("message", "").find(row.line), std::string::npos) << out;
    // Prefix and line are looked for separately because a row's line may start in mid-sentence, as
    // "is plugged in but did not answer" does.
    EXPECT_NE(err.find(std::string("kez-iaptool info: error: ")), std::string::npos) << err;
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
    if (sim) sim->Stop(seconds(10));
  }
}

// Kept out of Table because that test runs the tool through Tool, with no way to point it at
// another bus. The targets are still expected in the result, all three unchanged.
TEST_F(SituationTest, MissingBus) {
  const Situation row{"missing bus",
                      std::nullopt,
                      {},
                      3,
                      "no bus",
                      "IAP_VHID_DIR names no usable directory",
                      "",
                      "",
                      "unchanged unchanged unchanged"};
  std::string out, err;
  const auto code = Run({KEZ_IAPTOOL, "upgrade", "--json"},
                        {"IAP_VHID_DIR=" + (dir_ / "no-such-bus").string(), "LC_ALL=C", "LANG=C"},
                        out, err, seconds(150));
  Expect(row, code, out, err);
}

TEST_F(SituationTest, HeldDevice) {
  // One upgrade holds the device while it writes slowly; a second one meets
  // it held.
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--late-cmd", "0x80", "--late-ms", "40"});
  // Started as a Process because it has to keep running while Tool, which returns only after its
  // program has ended, runs the second upgrade.
  e2e::Process first({KEZ_IAPTOOL, "upgrade"}, ToolEnv(), dir_ / "first.out", dir_ / "first.err");
  ASSERT_TRUE(first.Started());
  // Once it writes, the first run has the device, so the second cannot get there before it.
  ASSERT_TRUE(first.WaitForOutput("(writing)", seconds(60))) << first.Out() << first.Err();
  const Situation row{"held device",
                      std::nullopt,
                      {},
                      5,
                      "in use",
                      "in use by another program (process ",
                      "",
                      "",
                      "unchanged unchanged unchanged"};
  std::string out, err;
  const auto code = Tool({"upgrade", "--json"}, out, err);
  Expect(row, code, out, err);
  // The first upgrade must still succeed, which shows that the second attempt did not disturb it.
  // The simulator is stopped only after that, as the first run needs the device to its end.
  EXPECT_EQ(first.Wait(seconds(150)), 0) << first.Out() << first.Err();
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
}

TEST_F(SituationTest, SignalWhileSearching) {
  // A silent device keeps the search asking: the signal lands there, and the
  // target that began ends, as interrupted.
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--silent-cmd", "0x84"});
  e2e::Process tool({KEZ_IAPTOOL, "upgrade", "--json"}, ToolEnv(), dir_ / "tool.out",
                    dir_ / "tool.err");
  ASSERT_TRUE(tool.Started());
  // Waiting for this event keeps the signal from arriving while the tool is still starting up.
  ASSERT_TRUE(tool.WaitForOutput("\"phase\":\"searching\"", seconds(60)))
      << tool.Out() << tool.Err();
  tool.Signal(SIGTERM);
  // The status is 130 although the signal is SIGTERM. The tool has to exit with it by itself: if
  // the signal killed it, Wait would return nothing and the comparison would fail.
  const Situation row{"signal while searching",
                      std::nullopt,
                      {},
                      130,
                      "interrupted",
                      "kez-iaptool: interrupted",
                      "",
                      "",
                      "unchanged unchanged unchanged"};
  const auto code = tool.Wait(seconds(30));
  Expect(row, code, tool.Out(), tool.Err());
  // Expect does not look at the failed target when a row has no recovery command, so its reason
  // and the step it ended in are checked here.
  const nlohmann::json failed = FailedTarget(Result(tool.Out()));
  ASSERT_TRUE(failed.is_object()) << tool.Out();
  EXPECT_EQ(failed.value("reason", ""), "interrupted");
  EXPECT_EQ(failed.value("step", ""), "searching");
  sim->Stop(seconds(10));
}

}  // namespace
