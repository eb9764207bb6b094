// kez-iaptool's exit statuses, its file handling ("-", the system's reasons)
// and the JSON documents of inspect, list and info, run as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/file_contents.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one run left behind. The exit code starts at -1, which no real exit status equals, so a run
// that was never filled in cannot pass for a success.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

using kez::test::ReadText;

// The stream is a temporary, closed at the end of the statement, so the bytes are on file before
// the tool is started. Binary mode keeps line ends as given.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Single quotes keep the shell from splitting or expanding the path; the path itself must hold no
// single quote.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class CliFiles : public ::testing::Test {
 protected:
  fs::path dir;
  fs::path work;  // what the tool may write into; the captured output lives beside it

  void SetUp() override {
    // The random suffix keeps tests that run at the same time in separate processes out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("kez_clif_" + std::to_string(std::random_device{}()));
    work = dir / "work";
    fs::create_directories(work);
    fs::create_directories(dir / "vhid");
  }
  void TearDown() override {
    std::error_code ec;
    // WriteErrorsCarryTheSystemsReason takes the write permission off this folder; it is given
    // back first so that removal cannot fail on it. In the other tests the folder does not exist
    // and the error lands in `ec`, which nobody reads.
    fs::permissions(dir / "work" / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }

  // The tool through the shell with a bounded run time; `input` is its
  // standard input (/dev/null when empty), the virtual bus an empty folder.
  ToolRun Tool(const std::string& arguments, const fs::path& input = {}) {
    // Both captures lie outside `work`, so WorkFiles() does not list them. Each run overwrites
    // them, which is why they are read into the ToolRun before returning.
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    // `arguments` goes in unquoted, so the shell splits it into words and callers quote their own
    // paths. A run that outlasts the limit ends with timeout's own status 124, which matches none
    // of the codes expected here.
    const std::string command = "IAP_VHID_DIR=" + Quoted(dir / "vhid") + " timeout 60 '" +
                                KEZ_IAPTOOL + "' " + arguments + " >" + Quoted(out) + " 2>" +
                                Quoted(err) + " <" +
                                (input.empty() ? std::string("/dev/null") : Quoted(input));
    const int status = std::system(command.c_str());
    ToolRun run;
    // A death by signal is turned into the shell's usual form, 128 plus the signal number: SIGINT,
    // 2, gives 130.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
  }

  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work))
      names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

const fs::path kSamples = KEZ_SAMPLE_DIR;

// One command line with the status and the words it must give. The name becomes part of the test's
// name, so it must be unique and made of letters and digits.
struct StatusRow {
  std::string name;
  std::string arguments;  // "@" stands for the work folder
  int exitCode;
  std::string said;  // on stdout or stderr
  friend std::ostream& operator<<(std::ostream& out, const StatusRow& r) { return out << r.name; }
};

class ExitStatus : public CliFiles, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ExitStatus, RowByRow) {
  const StatusRow& row = GetParam();
  WriteText(work / "plain.txt", "not a package at all");
  // The checksums are right: 02+00+10+00+01+02 is 0x15, and 0x15+0xEB ends in 00. A refusal of
  // this file is therefore not about a checksum; its lines end in a line feed alone.
  WriteText(work / "lf.hex", ":020010000102EB\n:00000001FF\n");
  std::string arguments = row.arguments;
  // Each pass replaces one "@", so "hex2bin @/lf.hex @/out.bin" takes two. The folder's path must
  // hold no "@" of its own, or the loop would not end, and no blanks, since nothing here quotes
  // it.
  for (std::size_t at; (at = arguments.find('@')) != std::string::npos;)
    arguments.replace(at, 1, work.string());
  const ToolRun run = Tool(arguments);
  EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(row.said), std::string::npos) << run.out << run.err;
  // A parser's own exit codes (105 to 114) never reach the caller.
  EXPECT_TRUE(run.exitCode < 100 || run.exitCode == 130) << run.exitCode;
}

// Each row gets a fresh folder from the fixture with plain.txt and lf.hex in it; names such as
// none.bin are missing on purpose. InfoNoDevice and ListEmptyBus rely on the empty virtual bus
// folder.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitStatus,
    ::testing::Values(
        StatusRow{"Help", "--help", 0, "130  interrupted"},
        StatusRow{"SubcommandHelp", "inspect --help", 0, "--json"},
        StatusRow{"Version", "--version", 0, "KEZ_IAPTool"},
        StatusRow{"NoSubcommand", "", 2, "subcommand"},
        StatusRow{"UnknownSubcommand", "frobnicate", 2, "unknown subcommand 'frobnicate'"},
        StatusRow{"UnknownSubcommandAfterTrace", "--trace @/t.log frobnicate", 2,
                  "unknown subcommand 'frobnicate'"},
        StatusRow{"UnknownOption", "--frobnicate", 2, "unknown option '--frobnicate'"},
        StatusRow{"NoSource", "inspect --json", 2, "FILE or --embedded"},
        StatusRow{"UnknownSubcommandOption", "inspect --embedded 151 --frob", 2, "--frob"},
        StatusRow{"MissingArgument", "hex2bin @/lf.hex", 2, "output"},
        StatusRow{"MissingOptionValue", "inspect --embedded", 2, "--embedded"},
        StatusRow{"ValueNotAllowed", "inspect --embedded 150", 2, "150"},
        StatusRow{"ExcludedOptions", "inspect @/plain.txt --embedded 151", 2, "excludes"},
        StatusRow{"TraceWithoutFile", "--trace", 2, "--trace"},
        StatusRow{"InspectEmbedded", "inspect --embedded 151", 0, "Magic:"},
        StatusRow{"InspectNotAPackage", "inspect @/plain.txt", 4, "bad Magic"},
        StatusRow{"InspectMissing", "inspect @/none.bin", 4, "No such file or directory"},
        StatusRow{"InspectFolder", "inspect @", 4, "Is a directory"},
        StatusRow{"Hex2BinRefused", "hex2bin @/lf.hex @/out.bin", 4, "lf.hex"},
        StatusRow{"Hex2BinMissing", "hex2bin @/none.hex @/out.bin", 4, "No such file or directory"},
        StatusRow{"Hex2BinNoFolder", "hex2bin " KEZ_SAMPLE_DIR "/dongle.hex @/no/out.bin", 4,
                  "No such file or directory"},
        StatusRow{"PackMissing", "pack @/none.json -o @/out.bin", 4, "No such file or directory"},
        StatusRow{"PackNotJson", "pack @/plain.txt -o @/out.bin", 4, "plain.txt"},
        StatusRow{"CapsMissing", "caps @/none.bin", 4, "none.bin"},
        StatusRow{"ListEmptyBus", "list", 0, "No HID interfaces found."},
        StatusRow{"InfoNoDevice", "info", 3, "no device of the package"},
        StatusRow{"InfoBadPackage", "info --package @/plain.txt", 4, "not a package"}),
    [](const ::testing::TestParamInfo<StatusRow>& info) { return info.param.name; });

TEST_F(CliFiles, HelpDocumentsEveryExitStatus) {
  const ToolRun run = Tool("--help");
  // The leading blanks are part of the match: they tie a digit to its place in the table, where a
  // bare "1" would also be found in "130".
  for (const char* line : {"  0    success", "  1    the upgrade failed", "  2    usage error",
                           "  3    no matching device", "  4    input refused",
                           "  5    the device is in use", "  6    more than one matching device",
                           "  8    every target", "  130  interrupted", "--trace"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// Nobody reads the FIFO: opening it to write would wait for a reader forever.
TEST_F(CliFiles, FifoIsNotARegularFileAndNeverBlocks) {
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  // The description and its image are valid, so the pack run below can only be refused for its
  // output.
  fs::copy_file(kSamples / "res_152.json", work / "p.json");
  fs::copy_file(kSamples / "keyboard_a.bin", work / "keyboard_a.bin");
  for (const std::string& args :
       {"inspect " + Quoted(work / "pipe"),
        "hex2bin " + Quoted(work / "pipe") + " " + Quoted(work / "o.bin"),
        "hex2bin " + Quoted(kSamples / "dongle.hex") + " " + Quoted(work / "pipe"),
        "pack " + Quoted(work / "p.json") + " -o " + Quoted(work / "pipe")}) {
    // The FIFO is the input in the first two runs and the output in the last two. An open that
    // blocked would be cut off by the time limit and give 124 instead of 4.
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exitCode, 4) << args << run.err;
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    // The refusal must also leave the FIFO in place, not replace it with an output file.
    EXPECT_TRUE(fs::is_fifo(work / "pipe"));
  }
}

// The output is judged by what is there, never through a link: a link to a
// device (as root, a disk) is refused; a link to a file is replaced by the
// output while the file it named keeps its bytes; a replaced file keeps its
// permissions.
TEST_F(CliFiles, OutputIsNeverWrittenThroughALink) {
  const std::string hex = Quoted(kSamples / "dongle.hex");
  fs::create_symlink("/dev/null", work / "to-device.bin");
  const ToolRun device = Tool("hex2bin " + hex + " " + Quoted(work / "to-device.bin"));
  EXPECT_EQ(device.exitCode, 4);
  EXPECT_NE(device.err.find("not written through"), std::string::npos) << device.err;
  // The link is still there, so the refusal came before anything was replaced.
  EXPECT_TRUE(fs::is_symlink(work / "to-device.bin"));

  WriteText(work / "victim", "keep me");
  fs::create_symlink(work / "victim", work / "to-file.bin");
  ASSERT_EQ(Tool("hex2bin " + hex + " " + Quoted(work / "to-file.bin")).exitCode, 0);
  EXPECT_EQ(ReadText(work / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(work / "to-file.bin"));
  EXPECT_GT(fs::file_size(work / "to-file.bin"), 0u);

  WriteText(work / "kept.bin", "old");
  // Mode 0604 is chosen to be telling: a new file under the common umask 022 would get 0644 and a
  // private temporary file 0600, so only permissions carried over from the old file pass.
  fs::permissions(work / "kept.bin",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_EQ(Tool("hex2bin " + hex + " " + Quoted(work / "kept.bin")).exitCode, 0);
  EXPECT_EQ(fs::status(work / "kept.bin").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Without this check, a run that left the old file untouched would pass the permission test too.
  EXPECT_NE(ReadText(work / "kept.bin"), "old");
}

TEST_F(CliFiles, WriteErrorsCarryTheSystemsReason) {
  const std::string hex = Quoted(kSamples / "dongle.hex");
  // A device named as the output is refused, never written as it is; a full
  // standard output says so.
  const ToolRun full = Tool("hex2bin " + hex + " /dev/full");
  EXPECT_EQ(full.exitCode, 4);
  EXPECT_NE(full.err.find("/dev/full: not a regular file"), std::string::npos) << full.err;
  // Tool() sends standard output to a file of its own, so this command is built by hand. Writes to
  // /dev/full fail with ENOSPC, the reason looked for below.
  const std::string toFull =
      "'" KEZ_IAPTOOL "' hex2bin " + hex + " - >/dev/full 2>" + Quoted(dir / "err");
  const int status = std::system(toFull.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  EXPECT_NE(ReadText(dir / "err").find("standard output: No space left on device"),
            std::string::npos);

  const ToolRun folder = Tool("hex2bin " + hex + " " + Quoted(work));
  EXPECT_EQ(folder.exitCode, 4);
  EXPECT_NE(folder.err.find("Is a directory"), std::string::npos) << folder.err;

  // Root is not held back by permission bits, so the rest would fail for it. The skip stands after
  // the other checks so that they still run as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  fs::create_directory(work / "locked");
  // Read and execute let the folder be entered and listed, which is_empty() needs below, but no
  // file can be created in it.
  fs::permissions(work / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const ToolRun locked = Tool("hex2bin " + hex + " " + Quoted(work / "locked" / "o.bin"));
  EXPECT_EQ(locked.exitCode, 4);
  EXPECT_NE(locked.err.find("Permission denied"), std::string::npos) << locked.err;
  EXPECT_TRUE(fs::is_empty(work / "locked"));
}

TEST_F(CliFiles, DashIsStandardInputAndOutput) {
  // hex2bin from stdin to stdout gives what it writes to a file.
  ASSERT_EQ(
      Tool("hex2bin " + Quoted(kSamples / "dongle.hex") + " " + Quoted(work / "d.bin")).exitCode,
      0);
  const ToolRun piped = Tool("hex2bin - -", kSamples / "dongle.hex");
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  // Comparing every byte also shows that no note of the tool's slipped into standard output.
  EXPECT_EQ(piped.out, ReadText(work / "d.bin"));

  // pack to stdout: the same bytes as to a file, the note on stderr.
  fs::copy_file(kSamples / "res_152.json", work / "p.json");
  fs::copy_file(kSamples / "keyboard_a.bin", work / "keyboard_a.bin");
  ASSERT_EQ(Tool("pack " + Quoted(work / "p.json") + " -o " + Quoted(work / "p.bin")).exitCode, 0);
  const ToolRun packed = Tool("pack " + Quoted(work / "p.json") + " -o -");
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  EXPECT_EQ(packed.out, ReadText(work / "p.bin"));
  EXPECT_NE(packed.err.find("packed standard output"), std::string::npos) << packed.err;

  // pack with the description on stdin finds the image from the current folder.
  const ToolRun fromStdin =
      Tool("pack - -o " + Quoted(work / "q.bin") + " --image " + Quoted(work / "keyboard_a.bin"),
           work / "p.json");
  // The image is given by its path through --image, because a description read from standard input
  // has no folder of its own to look in.
  ASSERT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(ReadText(work / "q.bin"), ReadText(work / "p.bin"));

  // inspect from stdin.
  const ToolRun inspect = Tool("inspect -", work / "p.bin");
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("standard input"), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("ImageLength:      4096"), std::string::npos) << inspect.out;
  // Nothing but the outputs asked for was left behind (no temporary files).
  EXPECT_EQ(WorkFiles(),
            (std::vector<std::string>{"d.bin", "keyboard_a.bin", "p.bin", "p.json", "q.bin"}));
}

TEST_F(CliFiles, InspectJsonAndATruncatedPackage) {
  const ToolRun run = Tool("inspect --json --embedded 151");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json doc = json::parse(run.out);
  EXPECT_EQ(doc["magic"], json({0xAB, 0x56, 0xCE, 0x58}));
  EXPECT_TRUE(doc["magic_ok"].get<bool>());
  EXPECT_EQ(doc["targets"], 0x0D);
  EXPECT_TRUE(doc["dongle"].get<bool>());
  EXPECT_EQ(doc["image_format"], 0);
  EXPECT_EQ(doc["start_address"], 0x1000);
  EXPECT_EQ(doc["chip_type"], 0x25);
  // The ids are strings in hexadecimal while the other values are numbers. A braced list made only
  // of pairs that begin with a string becomes a JSON object, not an array.
  EXPECT_EQ(doc["primary"], json({{"vendor_id", "0x4b45"}, {"product_id", "0x5a01"}}));
  EXPECT_EQ(doc["secondary"]["product_id"], "0x5a02");
  EXPECT_EQ(doc["exit_status"], 0);
  EXPECT_EQ(doc["descriptor"].size(), 32u);
  EXPECT_EQ(doc["identification"], 0x2C);
  // Only the type is checked, so the test does not depend on the address itself.
  EXPECT_EQ(doc["hex"]["lowest_address"].is_number(), true);
  EXPECT_FALSE(doc["refused"].get<bool>());
  EXPECT_TRUE(doc["problems"].empty());

  // The sample keyboard A package cut after its header and half its image.
  fs::copy_file(kSamples / "res_152.json", work / "p.json");
  fs::copy_file(kSamples / "keyboard_a.bin", work / "keyboard_a.bin");
  ASSERT_EQ(Tool("pack " + Quoted(work / "p.json") + " -o " + Quoted(work / "p.bin")).exitCode, 0);
  // 61 header bytes and 2048 of the 4096 image bytes make 2109; the whole package would be 61 +
  // 4096 = 4157. Both numbers appear in the message.
  fs::resize_file(work / "p.bin", 61 + 2048);
  const ToolRun cut = Tool("inspect " + Quoted(work / "p.bin"));
  EXPECT_EQ(cut.exitCode, 4);
  EXPECT_NE(cut.err.find("shorter than the package it describes: 2109 bytes, the header and "
                         "image need 4157"),
            std::string::npos)
      << cut.err;
  const ToolRun cutJson = Tool("inspect --json " + Quoted(work / "p.bin"));
  EXPECT_EQ(cutJson.exitCode, 4);
  // A refused package still yields a complete document on standard output, so a script can read
  // the reason as well as the status.
  const json cutDoc = json::parse(cutJson.out);
  EXPECT_TRUE(cutDoc["refused"].get<bool>());
  EXPECT_EQ(cutDoc["size"], 2109);
  // Exactly one problem: the missing half is reported once, with no further complaints that merely
  // follow from it.
  ASSERT_EQ(cutDoc["problems"].size(), 1u);

  // Placed where block frames cannot put it: a start off the 16-byte grid,
  // an image whose block address would wrap past 1 MiB into the boot area.
  struct PlacementRow {
    const char* start;
    std::size_t imageLength;
    const char* problem;
  };
  // Each row breaks one rule only. 0x1008 leaves 8 over when divided by 16, with an ordinary
  // length. 0x1000 is on the grid, but 1056768 is 0x102000, so the image would end at 0x103000,
  // beyond 1 MiB (0x100000).
  for (const PlacementRow& row : {PlacementRow{"0x1008", 4096, "not a multiple of 16"},
                                  PlacementRow{"0x1000", 1056768, "past the last flash address"}}) {
    std::string text = ReadText(kSamples / "res_152.json");
    // Eight characters are the quotes and 0x1000. The sample must contain that text: otherwise
    // find() gives npos and replace() throws.
    text.replace(text.find("\"0x1000\""), 8, std::string("\"") + row.start + "\"");
    WriteText(work / "placed.json", text);
    // This overwrites the copy in the work folder, not the sample, and the filler makes the image
    // exactly as long as the row asks.
    WriteText(work / "keyboard_a.bin", std::string(row.imageLength, '\x2C'));
    // Packing has to succeed for both rows: pack accepts these placements, and inspect is what
    // refuses them.
    ASSERT_EQ(Tool("pack " + Quoted(work / "placed.json") + " -o " + Quoted(work / "placed.bin"))
                  .exitCode,
              0);
    const ToolRun placed = Tool("inspect " + Quoted(work / "placed.bin"));
    EXPECT_EQ(placed.exitCode, 4) << row.start;
    EXPECT_NE(placed.err.find(row.problem), std::string::npos) << placed.err;
  }

  // Not a package: still one document, refused.
  WriteText(work / "plain.txt", "not a package at all");
  const ToolRun bad = Tool("inspect --json " + Quoted(work / "plain.txt"));
  EXPECT_EQ(bad.exitCode, 4);
  // parse() throws on empty or broken output, so this line also checks that a document was printed
  // at all.
  EXPECT_FALSE(json::parse(bad.out)["magic_ok"].get<bool>());
}

}  // namespace
