// The tables of the user's guide and the JSON reference say what the program
// says: row by row against the program's tables, and as its --help shows them.
// And the README gets a person to the upgrade in one screen, and every
// relative link of the documents leads to a file of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <deque>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_environment.h"
#include "exit_codes.h"
#include "reasons.h"

namespace {

using Row = std::vector<std::string>;

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

constexpr const char* kUserGuide = "docs/user-guide.md";
constexpr const char* kJsonReference = "docs/json-events.md";

// The rows of the first table after `heading` in `document` (relative to the
// source tree), header and rule left out.
std::vector<Row> DocTable(const std::string& document, const std::string& heading) {
  std::ifstream in(std::string(KEZ_SOURCE_DIR "/") + document);
  std::string line;
  while (std::getline(in, line) && line != heading) {
  }
  std::vector<Row> rows;
  bool inTable = false;
  int skip = 2;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) break;
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    if (skip > 0 && skip--) continue;
    Row cells;
    std::stringstream cellsText(line.substr(1));
    for (std::string cell; std::getline(cellsText, cell, '|');) cells.push_back(Trim(cell));
    rows.push_back(cells);
  }
  return rows;
}

std::string Subcommands(unsigned set) {
  if (set == kez::cli::kAllSubcommands) return "all";
  std::string names;
  for (const auto& sub : kez::cli::kSubcommandNames)
    if (set & sub.bit) names += (names.empty() ? "" : ", ") + std::string(sub.name);
  return names;
}

std::string Term(const kez::cli::EnvironmentVariable& v) {
  return std::string(v.name) + (*v.value != '\0' ? "=" + std::string(v.value) : "");
}

std::vector<Row> ExpectedExitRows() {
  std::vector<Row> rows;
  for (const auto& s : kez::cli::kExitStatuses)
    rows.push_back({std::to_string(s.number), "`" + std::string(s.name) + "`", s.meaning,
                    Subcommands(s.subcommands)});
  return rows;
}

std::vector<Row> ExpectedEnvironmentRows() {
  std::vector<Row> rows;
  for (const auto& v : kez::cli::kEnvironment) rows.push_back({"`" + Term(v) + "`", v.meaning});
  return rows;
}

std::string Markdown(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows) {
    for (const std::string& cell : row) text += "| " + cell + " ";
    text += "|\n";
  }
  return text;
}

// Help text with every run of blanks and line breaks made one space.
std::string Collapsed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

std::string HelpText(const std::string& subcommand = "") {
  const std::string command = "'" KEZ_IAPTOOL "' " + subcommand + " --help";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    text.append(buffer, n);
  return text;
}

TEST(DocsTables, AreThePrograms) {
  EXPECT_EQ(DocTable(kUserGuide, "## Exit status"), ExpectedExitRows())
      << "docs/user-guide.md's exit-status rows should read:\n"
      << Markdown(ExpectedExitRows());
  EXPECT_EQ(DocTable(kUserGuide, "## Environment"), ExpectedEnvironmentRows())
      << "docs/user-guide.md's environment rows should read:\n"
      << Markdown(ExpectedEnvironmentRows());
}

TEST(DocsTables, AreWhatHelpShows) {
  const std::string help = Collapsed(HelpText());
  for (const Row& row : DocTable(kUserGuide, "## Exit status")) {
    ASSERT_EQ(row.size(), 4u);
    const std::string entry = row[0] + " " + row[2] + " [" + row[3] + "]";
    EXPECT_NE(help.find(entry), std::string::npos) << entry << "\n" << help;
  }
  for (const Row& row : DocTable(kUserGuide, "## Environment")) {
    ASSERT_EQ(row.size(), 2u);
    const std::string entry = row[0].substr(1, row[0].size() - 2) + " " + row[1];
    EXPECT_NE(help.find(entry), std::string::npos) << entry << "\n" << help;
  }
}

// The lines of a help section after `heading` that match `entry`, one
// match per line (kept alive in `keep`, which never moves its lines), up to the first line that is
// neither blank-led nor empty.
std::vector<std::smatch> HelpEntries(const std::string& help, const std::string& heading,
                                     const std::regex& entry, std::deque<std::string>& keep) {
  std::stringstream lines(help);
  std::string line;
  while (std::getline(lines, line) && line.rfind(heading, 0) != 0) {
  }
  std::vector<std::smatch> found;
  while (std::getline(lines, line) && (line.empty() || line[0] == ' ')) {
    keep.push_back(line);
    std::smatch match;
    if (std::regex_search(keep.back(), match, entry)) found.push_back(match);
  }
  return found;
}

std::vector<std::string> HelpSubcommands(std::vector<Row>* rows = nullptr) {
  std::deque<std::string> keep;
  std::vector<std::string> names;
  for (const std::smatch& m :
       HelpEntries(HelpText(), "Subcommands:", std::regex("^  (\\S+) +(.*)$"), keep)) {
    names.push_back(m[1]);
    if (rows) rows->push_back({"`" + m[1].str() + "`", m[2].str()});
  }
  return names;
}

// "`-h,--help`, `--json`": each option's names as the help's Options list them.
std::string HelpOptions(const std::string& subcommand) {
  std::deque<std::string> keep;
  std::string cell;
  for (const std::smatch& m :
       HelpEntries(HelpText(subcommand), "Options:", std::regex("^  (-[^ ]+)"), keep))
    cell += (cell.empty() ? "`" : ", `") + m[1].str() + "`";
  return cell;
}

TEST(DocsTables, CommandsAreWhatHelpShows) {
  std::vector<Row> expected;
  const std::vector<std::string> names = HelpSubcommands(&expected);
  EXPECT_EQ(DocTable(kUserGuide, "## Commands"), expected)
      << "docs/user-guide.md's command rows should read:\n"
      << Markdown(expected);
  // And the help lists the subcommands of the exit-status table.
  std::vector<std::string> known;
  for (const auto& sub : kez::cli::kSubcommandNames) known.emplace_back(sub.name);
  EXPECT_EQ(names, known);
}

TEST(DocsTables, OptionsAreWhatHelpShows) {
  std::vector<Row> expected{{"(the tool)", HelpOptions("")}};
  for (const std::string& name : HelpSubcommands())
    expected.push_back({"`" + name + "`", HelpOptions(name)});
  EXPECT_EQ(DocTable(kUserGuide, "## Options"), expected)
      << "docs/user-guide.md's option rows should read:\n"
      << Markdown(expected);
}

TEST(DocsTables, EachSubcommandShowsOnlyItsOwnExitStatuses) {
  for (const auto& sub : kez::cli::kSubcommandNames) {
    std::deque<std::string> keep;
    std::vector<std::string> shown;
    for (const std::smatch& m :
         HelpEntries(HelpText(sub.name), "Exit status", std::regex("^  ([0-9]+) "), keep))
      shown.push_back(m[1]);
    std::vector<std::string> own;
    for (const auto& status : kez::cli::kExitStatuses)
      if (status.subcommands & sub.bit) own.push_back(std::to_string(status.number));
    EXPECT_EQ(shown, own) << sub.name;
  }
}

// The reason words: the JSON reference's list and the event schema's are the tool's.
TEST(DocsTables, ReasonWordsAreThePrograms) {
  std::vector<Row> expected;
  nlohmann::json words = nlohmann::json::array();
  for (const auto& r : kez::cli::kReasonWords) {
    expected.push_back({"`" + std::string(r.word) + "`", r.meaning});
    words.push_back(r.word);
  }
  EXPECT_EQ(DocTable(kJsonReference, "## `upgrade --json` events"), expected)
      << "docs/json-events.md's reason rows should read:\n"
      << Markdown(expected);
  std::ifstream schemaFile(KEZ_SOURCE_DIR "/tests/data/upgrade_events.schema.json");
  const auto schema = nlohmann::json::parse(schemaFile, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(schema.is_discarded());
  EXPECT_EQ(schema["definitions"]["reason"]["enum"], words);
}

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first screen (40 lines) of the README: its first two commands set up,
// build and run the simulated upgrade and every test (scripts and people
// take them from there), and the upgrade a person runs on a real device is
// one of its commands.
TEST(DocsReadme, FirstScreenShowsTheCommands) {
  const std::vector<std::string> lines = Lines(KEZ_SOURCE_DIR "/README.md");
  std::vector<std::string> commands;
  bool inFence = false;
  bool shell = false;
  for (std::size_t i = 0; i < lines.size() && i < 40; ++i) {
    const std::string& line = lines[i];
    if (line.rfind("```", 0) == 0) {
      shell = !inFence && line == "```sh";
      inFence = !inFence;
    } else if (inFence && shell && !Trim(line).empty()) {
      commands.push_back(Trim(line));
    }
  }
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0].rfind("sudo bash scripts/run.sh", 0), 0u) << commands[0];
  EXPECT_EQ(commands[1].rfind("sudo bash scripts/test.sh", 0), 0u) << commands[1];
  bool upgrade = false;
  for (const std::string& command : commands)
    upgrade |= command == "kez-iaptool upgrade" || command.rfind("kez-iaptool upgrade ", 0) == 0;
  EXPECT_TRUE(upgrade) << "no `kez-iaptool upgrade` command within the README's first 40 lines";
}

// Every relative link of the README and of docs/ leads to a file of the tree,
// and the README's contents name every document of docs/.
TEST(DocsLinks, EveryRelativeLinkLeadsToAFile) {
  namespace fs = std::filesystem;
  const fs::path root(KEZ_SOURCE_DIR);
  std::vector<fs::path> documents{root / "README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs"))
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  const std::regex link(R"(\]\(([^)\s]+)\))");
  std::vector<fs::path> fromReadme;
  for (const fs::path& document : documents) {
    std::ifstream in(document);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const std::string written = (*it)[1];
      if (written.find("://") != std::string::npos || written.rfind("mailto:", 0) == 0) continue;
      const std::string target = written.substr(0, written.find('#'));
      if (target.empty()) continue;
      const fs::path resolved = (document.parent_path() / target).lexically_normal();
      EXPECT_TRUE(fs::exists(resolved)) << document.filename() << " links to " << written;
      if (document == documents.front()) fromReadme.push_back(resolved);
    }
  }
  for (std::size_t i = 1; i < documents.size(); ++i)
    EXPECT_NE(std::find(fromReadme.begin(), fromReadme.end(), documents[i].lexically_normal()),
              fromReadme.end())
        << "README.md's contents do not name " << documents[i].filename();
}

}  // namespace
