// The README's exit-status and environment tables say what the program
// says: row by row against the program's tables, and as its --help shows them.
#include <gtest/gtest.h>

#include <cstdio>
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

// Strips spaces only; tabs stay.
std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  // An all-blank cell has to return here, because `substr` throws when its start is `npos`.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// The rows of the first table after `heading`, header and rule left out.
std::vector<Row> ReadmeTable(const std::string& heading) {
  std::ifstream in(KEZ_SOURCE_DIR "/README.md");
  std::string line;
  // The heading must match the whole line. If it is missing, or the file does not open, no lines
  // are left and the result is an empty table, which then differs from the expected rows.
  while (std::getline(in, line) && line != heading) {
  }
  std::vector<Row> rows;
  bool inTable = false;
  int skip = 2;
  while (std::getline(in, line)) {
    // Stops at the next second-level heading, so a section without a table does not borrow the one
    // after it.
    if (line.rfind("## ", 0) == 0) break;
    // Prose before the table is passed over; once inside, the first line without a leading pipe
    // ends it.
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    // `skip--` yields the old value, which is nonzero here, so the condition holds for exactly two
    // lines, the header and the rule.
    if (skip > 0 && skip--) continue;
    Row cells;
    // The leading pipe is dropped so that no empty first cell appears, and nothing follows the
    // closing pipe, so there is no extra last one. "| a | b |" gives "a" and "b". A cell must not
    // contain a pipe itself.
    std::stringstream cellsText(line.substr(1));
    for (std::string cell; std::getline(cellsText, cell, '|');) cells.push_back(Trim(cell));
    rows.push_back(cells);
  }
  return rows;
}

// The full set is tested first and becomes "all"; otherwise the names follow the order of
// `kSubcommandNames`, joined by commas.
std::string Subcommands(unsigned set) {
  if (set == kez::cli::kAllSubcommands) return "all";
  std::string names;
  for (const auto& sub : kez::cli::kSubcommandNames)
    if (set & sub.bit) names += (names.empty() ? "" : ", ") + std::string(sub.name);
  return names;
}

// An empty value gives the bare name, anything else "NAME=value". `value` is dereferenced, so it
// must not be null.
std::string Term(const kez::cli::EnvironmentVariable& v) {
  return std::string(v.name) + (*v.value != '\0' ? "=" + std::string(v.value) : "");
}

// Rows are compared cell by cell, so the order here (number, name, meaning, subcommands) has to be
// that of the README's columns.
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

// Used in failure messages, so that the right rows can be pasted into the README.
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
    // Blanks at the very start are dropped; a run at the end still leaves one space.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The tool runs through the shell, with its path in single quotes so that blanks in it do no harm.
// Only standard output is read and the exit status is not looked at.
std::string HelpText(const std::string& subcommand = "") {
  const std::string command = "'" KEZ_IAPTOOL "' " + subcommand + " --help";
  // `pclose` runs when the pointer goes out of scope, but not for a null one, so a failed `popen`
  // just gives empty text.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    text.append(buffer, n);
  return text;
}

TEST(ReadmeTables, AreThePrograms) {
  EXPECT_EQ(ReadmeTable("## Exit status"), ExpectedExitRows())
      << "README.md's exit-status rows should read:\n"
      << Markdown(ExpectedExitRows());
  EXPECT_EQ(ReadmeTable("## Environment"), ExpectedEnvironmentRows())
      << "README.md's environment rows should read:\n"
      << Markdown(ExpectedEnvironmentRows());
}

TEST(ReadmeTables, AreWhatHelpShows) {
  // Help may wrap an entry over several indented lines; collapsing the blanks lets each entry be
  // found as one string.
  const std::string help = Collapsed(HelpText());
  for (const Row& row : ReadmeTable("## Exit status")) {
    // An assertion that ends the test, because the cells are indexed right below.
    ASSERT_EQ(row.size(), 4u);
    // The name in `row[1]` is left out: number 1, meaning M and subcommands "all" are looked for
    // as "1 M [all]".
    const std::string entry = row[0] + " " + row[2] + " [" + row[3] + "]";
    EXPECT_NE(help.find(entry), std::string::npos) << entry << "\n" << help;
  }
  for (const Row& row : ReadmeTable("## Environment")) {
    ASSERT_EQ(row.size(), 2u);
    // Takes off the backticks around the term: a cell of 6 characters keeps the 4 from position 1.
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
    // A `smatch` holds iterators into the searched string, so the match must be made on the kept
    // copy; `line` is overwritten on the next round.
    keep.push_back(line);
    std::smatch match;
    if (std::regex_search(keep.back(), match, entry)) found.push_back(match);
  }
  return found;
}

// Gives the names in help order and, if `rows` is set, also the README rows, both from one run of
// the tool.
std::vector<std::string> HelpSubcommands(std::vector<Row>* rows = nullptr) {
  std::deque<std::string> keep;
  std::vector<std::string> names;
  // Exactly two blanks before the name, so more deeply indented continuation lines are not taken
  // for subcommands.
  for (const std::smatch& m :
       HelpEntries(HelpText(), "Subcommands:", std::regex("^  (\\S+) +(.*)$"), keep)) {
    // Copied into a string, since the match is of no use once `keep` is gone.
    names.push_back(m[1]);
    if (rows) rows->push_back({"`" + m[1].str() + "`", m[2].str()});
  }
  return names;
}

// "`-h,--help`, `--json`": each option's names as the help's Options list them.
std::string HelpOptions(const std::string& subcommand) {
  std::deque<std::string> keep;
  std::string cell;
  // The match ends at the first blank, so "-h,--help" stays together as one entry.
  for (const std::smatch& m :
       HelpEntries(HelpText(subcommand), "Options:", std::regex("^  (-[^ ]+)"), keep))
    cell += (cell.empty() ? "`" : ", `") + m[1].str() + "`";
  return cell;
}

TEST(ReadmeTables, CommandsAreWhatHelpShows) {
  std::vector<Row> expected;
  const std::vector<std::string> names = HelpSubcommands(&expected);
  EXPECT_EQ(ReadmeTable("## Commands"), expected) << "README.md's command rows should read:\n"
                                                  << Markdown(expected);
  // And the help lists the subcommands of the exit-status table.
  std::vector<std::string> known;
  for (const auto& sub : kez::cli::kSubcommandNames) known.emplace_back(sub.name);
  // Order counts as well: help must list the subcommands as the table does.
  EXPECT_EQ(names, known);
}

TEST(ReadmeTables, OptionsAreWhatHelpShows) {
  // The first row is the tool without a subcommand, hence the empty argument.
  std::vector<Row> expected{{"(the tool)", HelpOptions("")}};
  for (const std::string& name : HelpSubcommands())
    expected.push_back({"`" + name + "`", HelpOptions(name)});
  EXPECT_EQ(ReadmeTable("## Options"), expected) << "README.md's option rows should read:\n"
                                                 << Markdown(expected);
}

TEST(ReadmeTables, EachSubcommandShowsOnlyItsOwnExitStatuses) {
  for (const auto& sub : kez::cli::kSubcommandNames) {
    std::deque<std::string> keep;
    std::vector<std::string> shown;
    for (const std::smatch& m :
         HelpEntries(HelpText(sub.name), "Exit status", std::regex("^  ([0-9]+) "), keep))
      shown.push_back(m[1]);
    std::vector<std::string> own;
    for (const auto& status : kez::cli::kExitStatuses)
      if (status.subcommands & sub.bit) own.push_back(std::to_string(status.number));
    // Equality works both ways: a status of another subcommand fails, and so does a missing one of
    // its own.
    EXPECT_EQ(shown, own) << sub.name;
  }
}

// The reason words: the README's list and the event schema's are the tool's.
TEST(ReadmeTables, ReasonWordsAreThePrograms) {
  std::vector<Row> expected;
  nlohmann::json words = nlohmann::json::array();
  for (const auto& r : kez::cli::kReasonWords) {
    expected.push_back({"`" + std::string(r.word) + "`", r.meaning});
    words.push_back(r.word);
  }
  EXPECT_EQ(ReadmeTable("## `upgrade --json` events"), expected)
      << "README.md's reason rows should read:\n"
      << Markdown(expected);
  std::ifstream schemaFile(KEZ_SOURCE_DIR "/tests/data/upgrade_events.schema.json");
  // With exceptions off, an unreadable or malformed schema gives a discarded value, which the next
  // check must catch before it is indexed.
  const auto schema = nlohmann::json::parse(schemaFile, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(schema.is_discarded());
  // JSON arrays compare in order, so the schema must list the words in the sequence of
  // `kReasonWords`.
  EXPECT_EQ(schema["definitions"]["reason"]["enum"], words);
}

}  // namespace
