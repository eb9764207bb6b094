// kez-iaptool run as a user would: pack, inspect, hex2bin, --help, --version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>

#include "support/file_contents.h"

namespace {

namespace fs = std::filesystem;

// Runs the built tool through the shell and checks what its caller can see: the exit status, the
// two output streams and the files left behind. The fixture makes a temporary folder for the test,
// and Tool also captures stdout and stderr there before handing them back in a ToolRun. Pack tests
// edit the sample description as plain text, write it to that folder, copy the image beside it and
// then run the tool. Several failure tests compare the folder listing too, so a half-written
// output would show. The refusal table drives one test body with single edits of the same sample.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

using kez::test::ReadText;

// The temporary stream closes at the end of the statement, so the text is on disk before a
// following Tool call reads it. Binary mode matters to the HEX tests, where LF and CR LF must
// arrive as written.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class Cli : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    // The random suffix keeps test processes running side by side out of each other's folders.
    dir = fs::temp_directory_path() / ("kez_cli_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The arguments go to the shell as they are, so the caller quotes paths with Quoted. Stdin is
  // /dev/null, so a tool that reads it gets end of file instead of hanging the test.
  ToolRun Tool(const std::string& arguments) {
    const fs::path out = dir / ".stdout";
    const fs::path err = dir / ".stderr";
    const std::string command = std::string("'") + KEZ_IAPTOOL + "' " + arguments + " >'" +
                                out.string() + "' 2>'" + err.string() + "' </dev/null";
    const int status = std::system(command.c_str());
    ToolRun run;
    // A death by signal becomes 128 plus its number, as shells report it: signal 11 gives 139,
    // which no check for 0 can mistake for success.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadText(out);
    run.err = ReadText(err);
    // Both captures go once they are read, or Files would list them among the tool's own
    // leftovers.
    fs::remove(out);
    fs::remove(err);
    return run;
  }

  // Files in the test folder (the captured output aside).
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, and the callers compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Single quotes stop the shell from splitting or expanding the path; the path itself must not
  // contain one.
  std::string Quoted(const fs::path& path) const { return "'" + path.string() + "'"; }
};

std::string SampleDescription() { return ReadText(fs::path(KEZ_SAMPLE_DIR) / "res_152.json"); }

TEST_F(Cli, VersionAndHelp) {
  const ToolRun version = Tool("--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find("2.0.1.0"), std::string::npos) << version.out;
  const ToolRun help = Tool("--help");
  EXPECT_EQ(help.exitCode, 0);
  for (const char* command : {"pack", "inspect", "hex2bin"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
}

TEST_F(Cli, InspectEmbeddedPackagePrintsTheSampleSettings) {
  const ToolRun run = Tool("inspect --embedded 151");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The padding after each label is part of the match, so a change of column width fails here too.
  // Targets 0x0D is 1 + 4 + 8: three bits set for the three names printed.
  for (const char* line :
       {"Magic:            AB 56 CE 58", "Language:         0 (English)",
        "Targets:          0x0D (dongle, keyboard A, keyboard B)",
        "ImageFormat:      0 (Intel HEX text)", "StartAddress:     0x1000",
        "ChipType:         0x25", "PrimaryVid:       0x4B45", "PrimaryPid:       0x5A01",
        "SecondaryVid:     0x4B45", "SecondaryPid:     0x5A02", "SetDescriptor:    0",
        "SetIds:           0", "Identification:   0x2C"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST_F(Cli, InspectEmbeddedKeyboardSlots) {
  for (const char* id : {"152", "153"}) {
    const ToolRun run = Tool(std::string("inspect --embedded ") + id);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("ImageFormat:      1 (binary)"), std::string::npos) << run.out;
  }
  EXPECT_NE(Tool("inspect --embedded 150").exitCode, 0);
}

TEST_F(Cli, InspectRefusesBadFiles) {
  WriteText(dir / "plain.txt", "not a package at all");
  const ToolRun bad = Tool("inspect " + Quoted(dir / "plain.txt"));
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.err.find("bad Magic"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty()) << bad.out;

  const ToolRun missing = Tool("inspect " + Quoted(dir / "nothing.bin"));
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err.find("nothing.bin"), std::string::npos) << missing.err;

  // One byte more than the 2097152 bytes that pack writes.
  WriteText(dir / "big.bin", std::string(2097153, 'x'));
  const ToolRun big = Tool("inspect " + Quoted(dir / "big.bin"));
  EXPECT_NE(big.exitCode, 0);

  EXPECT_NE(Tool("inspect").exitCode, 0);
}

TEST_F(Cli, PackThenInspectShowsTheDescription) {
  std::string description = SampleDescription();
  // The count 8 is six characters and two quotes. The changed value shows that inspect reads it
  // back from the packed file; had the sample lost this text, replace would throw and fail the
  // test.
  description.replace(description.find("\"0x5A01\""), 8, "\"0x1234\"");
  WriteText(dir / "p.json", description);
  fs::copy_file(fs::path(KEZ_SAMPLE_DIR) / "keyboard_a.bin", dir / "keyboard_a.bin");

  const ToolRun pack = Tool("pack " + Quoted(dir / "p.json") + " -o " + Quoted(dir / "out.bin"));
  // Stops here on failure, because file_size throws when out.bin is missing.
  ASSERT_EQ(pack.exitCode, 0) << pack.err;
  EXPECT_EQ(fs::file_size(dir / "out.bin"), 2097152u);

  const ToolRun inspect = Tool("inspect " + Quoted(dir / "out.bin"));
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("PrimaryPid:       0x1234"), std::string::npos) << inspect.out;
  // This is the length of the image alone, not of the 2097152-byte package around it.
  EXPECT_NE(inspect.out.find("ImageLength:      4096"), std::string::npos) << inspect.out;
}

struct PackRefusal {
  std::string name;
  std::string from;   // text in the sample description ...
  std::string to;     // ... replaced by this
  std::string field;  // named in the message
  // GoogleTest prints the parameter of a failing row through this, giving the row's name instead
  // of raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const PackRefusal& c) { return out << c.name; }
};

// Cli is already a test fixture, so just the parameter interface is added; TestWithParam would
// bring in a second Test base.
class PackRefuses : public Cli, public ::testing::WithParamInterface<PackRefusal> {};

TEST_P(PackRefuses, NamesTheFieldAndWritesNothing) {
  const PackRefusal& c = GetParam();
  std::string description = SampleDescription();
  const auto at = description.find(c.from);
  ASSERT_NE(at, std::string::npos) << c.from;
  // Changes the first occurrence only, so a value that appears twice in the sample is altered in
  // the earlier field.
  description.replace(at, c.from.size(), c.to);
  WriteText(dir / "p.json", description);
  fs::copy_file(fs::path(KEZ_SAMPLE_DIR) / "keyboard_a.bin", dir / "keyboard_a.bin");
  // 60 bytes short of the 2097152-byte package, and still too long for an image. All rows get the
  // same files, needed or not, so one expected listing serves them all.
  WriteText(dir / "big.bin", std::string(2097092, 'x'));
  WriteText(dir / "lf.hex", ":0100000001FE\n:00000001FF\n");

  const ToolRun run = Tool("pack " + Quoted(dir / "p.json") + " -o " + Quoted(dir / "out.bin"));
  EXPECT_NE(run.exitCode, 0);
  // The quotes around the name keep "image" from being satisfied by a message about
  // "image_format".
  EXPECT_NE(run.err.find("\"" + c.field + "\""), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
  // The full listing also catches a temporary file left under some other name.
  EXPECT_EQ(Files(), (std::vector<std::string>{"big.bin", "keyboard_a.bin", "lf.hex", "p.json"}));
}

// The row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Fields, PackRefuses,
    ::testing::Values(PackRefusal{"VidOutOfRange", "\"0x4B45\"", "\"0x14B45\"", "primary.vid"},
                      PackRefusal{"ChipTypeOutOfRange", "\"0x25\"", "\"0x125\"", "chip_type"},
                      PackRefusal{"UnknownKey", "\"set_ids\"", "\"set_idz\"", "set_idz"},
                      PackRefusal{"TargetNotBool", "\"dongle\": true", "\"dongle\": 1",
                                  "targets.dongle"},
                      PackRefusal{"ImageFormatWord", "\"binary\"", "\"elf\"", "image_format"},
                      PackRefusal{"MissingImage", "\"keyboard_a.bin\"", "\"absent.bin\"", "image"},
                      PackRefusal{"ImageTooLong", "\"keyboard_a.bin\"", "\"big.bin\"", "image"}),
    [](const ::testing::TestParamInfo<PackRefusal>& info) { return info.param.name; });

TEST_F(Cli, PackRefusesABadHexImageButCanBeToldNotToCheck) {
  std::string description = SampleDescription();
  description.replace(description.find("\"binary\""), 8, "\"hex\"");
  description.replace(description.find("\"keyboard_a.bin\""), 16, "\"lf.hex\"");
  WriteText(dir / "p.json", description);
  // The checksum is right (01 + 01 + FE = 0x100); the lines end in LF without CR, which is what
  // gets refused.
  WriteText(dir / "lf.hex", ":0100000001FE\n:00000001FF\n");
  const ToolRun refused = Tool("pack " + Quoted(dir / "p.json") + " -o " + Quoted(dir / "out.bin"));
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("\"image\""), std::string::npos) << refused.err;
  // Same description and image as above, so the option alone turns the refusal into success.
  const ToolRun forced =
      Tool("pack --no-hex-check " + Quoted(dir / "p.json") + " -o " + Quoted(dir / "out.bin"));
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
}

TEST_F(Cli, Hex2BinWritesTheImageFromLowestAddress) {
  const ToolRun run = Tool("hex2bin " + Quoted(fs::path(KEZ_SAMPLE_DIR) / "dongle.hex") + " " +
                           Quoted(dir / "d.bin"));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string image = ReadText(dir / "d.bin");
  ASSERT_EQ(image.size(), 6144u);
  EXPECT_EQ(static_cast<unsigned char>(image[8]), 0x2C);
  // Two bytes, 01 and 02, at address 0x0010. The output must be just those two, with no 16 bytes
  // of filler for the addresses below.
  WriteText(dir / "small.hex", ":020010000102EB\r\n:00000001FF\r\n");
  ASSERT_EQ(Tool("hex2bin " + Quoted(dir / "small.hex") + " " + Quoted(dir / "s.bin")).exitCode, 0);
  EXPECT_EQ(ReadText(dir / "s.bin"), std::string("\x01\x02", 2));
}

TEST_F(Cli, Hex2BinFailureLeavesNoOutput) {
  WriteText(dir / "lf.hex", ":020010000102EB\n:00000001FF\n");
  const ToolRun run = Tool("hex2bin " + Quoted(dir / "lf.hex") + " " + Quoted(dir / "out.bin"));
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.err.find("lf.hex"), std::string::npos) << run.err;
  // Neither out.bin nor any partial file may remain.
  EXPECT_EQ(Files(), (std::vector<std::string>{"lf.hex"}));

  // An existing output is left as it was.
  WriteText(dir / "out.bin", "keep me");
  // Opening the output before checking the input would already have truncated this file.
  EXPECT_NE(Tool("hex2bin " + Quoted(dir / "lf.hex") + " " + Quoted(dir / "out.bin")).exitCode, 0);
  EXPECT_EQ(ReadText(dir / "out.bin"), "keep me");

  // Missing input, and an output folder that does not exist.
  EXPECT_NE(Tool("hex2bin " + Quoted(dir / "none.hex") + " " + Quoted(dir / "o.bin")).exitCode, 0);
  WriteText(dir / "ok.hex", ":00000001FF\r\n");
  const ToolRun noFolder =
      Tool("hex2bin " + Quoted(dir / "ok.hex") + " " + Quoted(dir / "no" / "o.bin"));
  EXPECT_NE(noFolder.exitCode, 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"lf.hex", "ok.hex", "out.bin"}));
}

TEST_F(Cli, UnknownSubcommandFails) { EXPECT_NE(Tool("frobnicate").exitCode, 0); }

}  // namespace
