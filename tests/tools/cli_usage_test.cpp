// How kez-iaptool reads its command line and says what it refuses: options
// on either side of the subcommand, near misses named, ranges stated, options
// that need another, an unwritable trace, and the language of the words.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "support/file_contents.h"

namespace {

namespace fs = std::filesystem;

using kez::test::ReadText;

struct UsageRow {
  std::string name;
  std::string locale;     // LANG for the run (LC_ALL and LC_MESSAGES unset)
  std::string arguments;  // "@" stands for the work folder
  int exitCode;
  std::string said;          // on stdout or stderr
  std::string notSaid = "";  // nor this (when not empty)
  // Run with stdout and stderr on a terminal this wide (help's lines then
  // stay within it); 0: on files.
  int columns = 0;
  std::string environment = "";  // more NAME=VALUE words for the run ("@" as above)
  friend std::ostream& operator<<(std::ostream& out, const UsageRow& r) { return out << r.name; }
};

class Usage : public ::testing::TestWithParam<UsageRow> {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kez_usage_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "vhid");
    std::ofstream(dir / "work" / "plain.txt") << "not a package at all";
    std::ofstream(dir / "work" / "lf.hex", std::ios::binary)
        << ":020010000102EB\r\n:0100200003DC\n:00000001FF\r\n";
    std::ofstream(dir / "work" / "ok.hex", std::ios::binary)
        << ":020010000102EB\r\n:00000001FF\r\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The tool with LANG set to `locale`: its exit status, and stdout then
  // stderr (on a pseudo-terminal `columns` wide when not 0: both in one).
  std::pair<int, std::string> Run(const std::string& locale, std::string arguments, int columns = 0,
                                  std::string environment = "") {
    for (std::string* text : {&arguments, &environment})
      for (std::size_t at; (at = text->find('@')) != std::string::npos;)
        text->replace(at, 1, (dir / "work").string());
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    std::string tool = "timeout 60 '" KEZ_IAPTOOL "' " + arguments;
    if (columns > 0) {
      std::string quoted;  // the command as one shell word
      for (char c : "stty cols " + std::to_string(columns) + " rows 24; " + tool)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      tool = "script -qec '" + quoted + "' /dev/null";
    }
    const std::string command = "env -u LC_ALL -u LC_MESSAGES LANG=" + locale + " IAP_VHID_DIR='" +
                                (dir / "vhid").string() + "' " + environment + " " + tool + " >'" +
                                out.string() + "' 2>'" + err.string() + "' </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            ReadText(out) + ReadText(err)};
  }
};

TEST_P(Usage, RowByRow) {
  const UsageRow& row = GetParam();
  const auto [exitCode, said] = Run(row.locale, row.arguments, row.columns, row.environment);
  EXPECT_EQ(exitCode, row.exitCode) << said;
  EXPECT_NE(said.find(row.said), std::string::npos) << said;
  if (!row.notSaid.empty()) EXPECT_EQ(said.find(row.notSaid), std::string::npos) << said;
  // Help stays within the terminal's width.
  if (row.columns > 0 && row.arguments.find("--help") != std::string::npos) {
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_LE(line.size(), static_cast<std::size_t>(row.columns)) << line;
    }
  }
}

// A package whose chip type is of another generation than its own image, and
// one whose HEX image has a bad line, packed as a user would: inspect refuses
// both, naming the file; upgrade refuses both before anything is sent, the
// HEX one in the same words (the generation in the engine's own).
TEST_F(Usage, PackagesTheUpgradeWouldRefuse) {
  std::string description = ReadText(fs::path(KEZ_SAMPLE_DIR) / "res_151.json");
  description.replace(description.find("\"0x25\""), 6, "\"0x35\"");
  std::ofstream(dir / "work" / "gen.json") << description;
  fs::copy_file(fs::path(KEZ_SAMPLE_DIR) / "dongle.hex", dir / "work" / "dongle.hex");
  ASSERT_EQ(Run("C", "pack @/gen.json -o @/gen.bin").first, 0);
  description.replace(description.find("\"0x35\""), 6, "\"0x25\"");
  description.replace(description.find("\"dongle.hex\""), 12, "\"lf.hex\"");
  std::ofstream(dir / "work" / "lf.json") << description;
  ASSERT_EQ(Run("C", "pack --no-hex-check @/lf.json -o @/lf.bin").first, 0);

  for (const auto& [file, why] :
       {std::pair{"gen.bin",
                  "identification 0x2C is for another hardware generation "
                  "than ChipType 0x35"},
        std::pair{"lf.bin", "line 2: the line does not end with CR LF"}}) {
    const std::string named = std::string(file) + ": ";
    for (const std::string& command :
         {"inspect @/" + std::string(file),
          "upgrade --allow-unsigned --package @/" + std::string(file)}) {
      const auto [exitCode, said] = Run("C", command);
      EXPECT_EQ(exitCode, 4) << command << "\n" << said;
      if (command.rfind("upgrade", 0) == 0 && std::string(file) == "gen.bin") continue;
      EXPECT_NE(said.find(named), std::string::npos) << command << "\n" << said;
      EXPECT_NE(said.find(why), std::string::npos) << command << "\n" << said;
    }
  }
  const auto [exitCode, said] = Run("C", "inspect --json @/gen.bin");
  EXPECT_EQ(exitCode, 4);
  EXPECT_NE(said.find("\"refused\": true"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Usage,
    ::testing::Values(
        // Global options before the subcommand, the tool's own after it.
        UsageRow{"JsonBeforeList", "C", "--json list", 0, "\"interfaces\""},
        UsageRow{"VerboseBeforeUpgradeStillChecked", "C", "-v upgrade --jobs 2", 2, "--jobs"},
        UsageRow{"JsonBeforeASubcommandWithout", "C", "--json hex2bin @/a @/b", 2,
                 "--json is not an option of hex2bin"},
        UsageRow{"JsonWithoutSubcommand", "C", "--json", 2, "belongs to a subcommand"},
        UsageRow{"TraceAfterSubcommand", "C", "list --trace @/t.txt", 0, "No HID interfaces"},
        // Near misses.
        UsageRow{"NearestSubcommand", "C", "lsit", 2, "did you mean 'list'?"},
        UsageRow{"NearestOption", "C", "upgrade --jbos 2 --all", 2, "did you mean '--jobs'?"},
        UsageRow{"UnknownOptionAfterSubcommand", "C", "inspect --embedded 151 --port 1-1", 2,
                 "unknown option '--port'"},
        // Ranges in plain words.
        UsageRow{"JobsZero", "C", "upgrade --all --jobs 0", 2,
                 "'0' is not a whole number from 1 to 1000", "179769"},
        UsageRow{"WaitNotANumber", "C", "upgrade --wait=abc", 2,
                 "'abc' is not a whole number from 0 to 86400"},
        UsageRow{"SettleNegative", "C", "upgrade --watch --settle -1", 2, "from 0 to 3600"},
        UsageRow{"EmbeddedNotBuiltIn", "C", "inspect --embedded 150", 2, "151, 152 or 153"},
        UsageRow{"OptionWithoutValue", "C", "inspect --embedded", 2, "--embedded needs a value"},
        // "--name=" with nothing after it: neither the option's default nor the next word.
        UsageRow{"EmptyValueIsNoDefaultWait", "C", "upgrade --wait=", 2,
                 "--wait= has nothing after the '='", "Waiting"},
        UsageRow{"EmptyValueTakesNoNextWord", "C", "upgrade --port= --wait=0", 2,
                 "--port= has nothing after", "plugged in"},
        UsageRow{"EmptyValueBeforeSubcommand", "C", "--trace= list", 2,
                 "--trace= has nothing after"},
        UsageRow{"ValueGivenTwice", "C", "upgrade --wait=5 --wait=0", 2,
                 "--wait is given more than once"},
        UsageRow{"SubcommandExtraArgument", "C", "hex2bin a b c d", 2, "unexpected arguments: c, d",
                 "following"},
        // Options that need another.
        UsageRow{"JobsAlone", "C", "upgrade --jobs 2", 2, "--jobs: only with --all or --watch"},
        UsageRow{"SettleWithoutWatch", "C", "upgrade --all --settle 2", 2,
                 "--settle needs --watch"},
        // A trace that cannot be written is refused before anything is sent.
        UsageRow{"TraceInAMissingFolder", "C", "--trace /nonexistent/dir/t.txt list", 2,
                 "/nonexistent/dir/t.txt cannot be written: No such file or directory"},
        UsageRow{"TraceIsAFolder", "C", "--trace @ info", 2, "cannot be written"},
        // The language: --lang, else the locale; never the JSON.
        UsageRow{"ChineseByLang", "C", "--lang zh lsit", 2,
                 "未知的子命令 'lsit'；是不是想用 'list'？"},
        UsageRow{"ChineseByLocale", "zh_CN.UTF-8", "upgrade --jobs 0 --all", 2,
                 "不是 1 到 1000 之间的整数"},
        UsageRow{"EnglishOverridesLocale", "zh_CN.UTF-8", "--lang en lsit", 2,
                 "did you mean 'list'?"},
        UsageRow{"LangAfterSubcommand", "C", "inspect --embedded 150 --lang zh", 2,
                 "程序中没有资源 '150'"},
        UsageRow{"UnknownLanguage", "C", "--lang fr list", 2,
                 "'fr' is not a language of this program"},
        UsageRow{"ChineseInspectRefusal", "zh_CN.UTF-8", "inspect @/plain.txt", 4, "不是升级包"},
        UsageRow{"ChineseInspectRefusalByLang", "C", "inspect --lang zh @/plain.txt", 4,
                 "不是升级包"},
        // Refused files named, with the fault (a HEX text's line).
        UsageRow{"Hex2BinNamesTheLine", "C", "hex2bin @/lf.hex @/o.bin", 4,
                 "lf.hex: not Intel HEX the converter accepts: line 2: the line does not end with "
                 "CR LF"},
        UsageRow{"Hex2BinLineInChinese", "zh_CN.UTF-8", "hex2bin @/lf.hex @/o.bin", 4,
                 "第 2 行：行尾不是 CR LF"},
        UsageRow{"UpgradeNamesARefusedPackage", "C",
                 "upgrade --allow-unsigned --package @/plain.txt", 4, "plain.txt: bad Magic",
                 "decompression"},
        UsageRow{"UpgradeNamesARefusedImage", "C",
                 "upgrade --allow-unsigned --keyboard-b @/plain.txt", 4, "plain.txt: bad Magic"},
        UsageRow{"UpgradeNamesARefusedBundleFile", "C", "upgrade @/plain.txt", 4,
                 "plain.txt: not a signed bundle"},
        UsageRow{"JsonKeysStayInChinese", "zh_CN.UTF-8", "inspect --json --embedded 151", 0,
                 "\"magic_ok\": true"},
        // One form for every refusal: the command, then "error:" (in Chinese too).
        UsageRow{"ErrorNamesTheCommand", "C", "inspect @/plain.txt", 4,
                 "kez-iaptool inspect: error: "},
        UsageRow{"ErrorNamesTheCommandInChinese", "zh_CN.UTF-8", "hex2bin @/lf.hex @/o.bin", 4,
                 "kez-iaptool hex2bin: 错误："},
        UsageRow{"UsageErrorNamesTheCommand", "C", "upgrade --jobs 2", 2,
                 "kez-iaptool upgrade: error: --jobs"},
        // -V and -q wherever --version and --quiet are.
        UsageRow{"ShortVersion", "C", "-V", 0, "KEZ_IAPTool ", "did you mean"},
        UsageRow{"QuietUpgradeSaysNoWaiting", "C", "upgrade -q --wait=1", 3, "", "Waiting up to"},
        UsageRow{"QuietList", "C", "list -q", 0, "No HID interfaces"},
        // An empty --port names no device: a usage error, not "no port".
        UsageRow{"EmptyPortUpgrade", "C", "upgrade --port ''", 2, "--port: an empty value"},
        UsageRow{"EmptyPortInfo", "C", "info --json --port ''", 2, "--port: an empty value"},
        // A missing bus is "no bus" for info as for list and upgrade.
        UsageRow{"InfoOnAMissingBus", "C", "info", 3, "kez-iaptool info: error: IAP_VHID_DIR names",
                 "", 0, "IAP_VHID_DIR=@/no-such-bus"},
        UsageRow{"InfoJsonOnAMissingBus", "C", "info --json", 3, "\"reason\": \"no bus\"", "", 0,
                 "IAP_VHID_DIR=@/no-such-bus"},
        UsageRow{"ListJsonOnAMissingBus", "C", "list --json", 3, "\"reason\": \"no bus\"", "", 0,
                 "IAP_VHID_DIR=@/no-such-bus"},
        // Files the run cannot keep end its JSON with a result that says so.
        UsageRow{"RecordFileInJson", "C", "upgrade --json --record /nonexistent/x", 2,
                 "\"reason\":\"file\""},
        UsageRow{"TraceFileInJson", "C", "--trace /nonexistent/x upgrade --json", 2,
                 "\"reason\":\"file\""},
        // Each subcommand's help: its own statuses, in its own words; the
        // upgrade first in the tool's.
        UsageRow{"Hex2BinHelpHasNoBundles", "C", "hex2bin --help", 0,
                 "Exit status:", "--allow-unsigned"},
        UsageRow{"ListHelpHasNoUpgrade", "C", "list --help", 0, "  0    success",
                 "every enabled target"},
        UsageRow{"UpgradeFirst", "C", "--help", 0, "Subcommands:\n  upgrade "},
        // On a terminal: help within its width; binary bytes only when -o - asks.
        UsageRow{"HelpAt40Columns", "C", "--help", 0, "Subcommands:", "", 40},
        UsageRow{"UpgradeHelpAt40Columns", "C", "upgrade --help", 0, "--allow-unsigned", "", 40},
        UsageRow{"Hex2BinToATerminal", "C", "hex2bin @/ok.hex -", 2,
                 "kez-iaptool hex2bin: error: standard output is a terminal", "", 80},
        UsageRow{"Hex2BinToATerminalAsked", "C", "hex2bin @/ok.hex -o -", 0, "", "error", 80}),
    [](const ::testing::TestParamInfo<UsageRow>& info) { return info.param.name; });

}  // namespace
