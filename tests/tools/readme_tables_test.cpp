// The README's exit-status and environment tables say what the program
// says: row by row against the program's tables, and as its --help shows them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "environment.h"
#include "exit_codes.h"
#include "reasons.h"

namespace {

using Row = std::vector<std::string>;

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// The rows of the first table after `heading`, header and rule left out.
std::vector<Row> ReadmeTable(const std::string& heading) {
  std::ifstream in(KEZ_SOURCE_DIR "/README.md");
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

std::string HelpText() {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("'" KEZ_IAPTOOL "' --help", "r"), pclose);
  std::string text;
  char buffer[4096];
  for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    text.append(buffer, n);
  return text;
}

TEST(ReadmeTables, AreThePrograms) {
  EXPECT_EQ(ReadmeTable("## Exit status"), ExpectedExitRows())
      << "README.md's exit-status rows should read:\n" << Markdown(ExpectedExitRows());
  EXPECT_EQ(ReadmeTable("## Environment"), ExpectedEnvironmentRows())
      << "README.md's environment rows should read:\n" << Markdown(ExpectedEnvironmentRows());
}

TEST(ReadmeTables, AreWhatHelpShows) {
  const std::string help = Collapsed(HelpText());
  for (const Row& row : ReadmeTable("## Exit status")) {
    ASSERT_EQ(row.size(), 4u);
    const std::string entry = row[0] + " " + row[2] + " [" + row[3] + "]";
    EXPECT_NE(help.find(entry), std::string::npos) << entry << "\n" << help;
  }
  for (const Row& row : ReadmeTable("## Environment")) {
    ASSERT_EQ(row.size(), 2u);
    const std::string entry = row[0].substr(1, row[0].size() - 2) + " " + row[1];
    EXPECT_NE(help.find(entry), std::string::npos) << entry << "\n" << help;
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
      << "README.md's reason rows should read:\n" << Markdown(expected);
  std::ifstream schemaFile(KEZ_SOURCE_DIR "/tests/data/upgrade_events.schema.json");
  const auto schema = nlohmann::json::parse(schemaFile, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(schema.is_discarded());
  EXPECT_EQ(schema["definitions"]["reason"]["enum"], words);
}

}  // namespace
