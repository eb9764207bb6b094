#include "help_text.h"

#include <algorithm>
#include <cstring>

#include "tool_environment.h"
#include "exit_codes.h"

namespace kez::cli {

namespace {

// Help lines stay within a terminal's 80 columns.
constexpr std::size_t kWidth = 79;

// Stands for a blank that must not break a line.
constexpr char kUnbroken = '\x01';

// `term` in a column of `column` characters after a two-space indent, then
// `text` filled to kWidth with continuation lines starting at the text's
// column (the layout help2man reads as a tagged paragraph).
std::string Entry(const std::string& term, std::size_t column, const std::string& text) {
  std::string out = "  " + term;
  out.append(column > term.size() ? column - term.size() : 2, ' ');
  const std::size_t indent = out.size();
  std::size_t lineLength = indent;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (!first && lineLength + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      lineLength = indent;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    first = false;
    at = end + 1;
  }
  std::replace(out.begin(), out.end(), kUnbroken, ' ');
  return out + "\n";
}

std::string SubcommandList(unsigned set) {
  if (set == kAllSubcommands) return "all";
  std::string names;
  for (const SubcommandName& sub : kSubcommandNames) {
    if ((set & sub.bit) == 0) continue;
    names += names.empty() ? "" : ", ";
    names += sub.name;
  }
  return names;
}

constexpr std::size_t kStatusColumn = 5;

}  // namespace

std::string ExitStatusHelp(unsigned subcommands) {
  std::string out = "Exit status:\n";
  for (const ExitStatus& status : kExitStatuses) {
    if ((status.subcommands & subcommands) == 0) continue;
    out += Entry(std::to_string(status.number), kStatusColumn, status.meaning);
  }
  return out;
}

std::string ToolHelpFooter() {
  std::string out = "Exit status (in brackets, the subcommands that can end with it):\n";
  for (const ExitStatus& status : kExitStatuses) {
    std::string list = "[" + SubcommandList(status.subcommands) + "]";
    std::replace(list.begin(), list.end(), ' ', kUnbroken);
    out += Entry(std::to_string(status.number), kStatusColumn,
                 std::string(status.meaning) + " " + list);
  }
  out += "\nEnvironment:\n";
  std::size_t column = 0;
  const auto term = [](const EnvironmentVariable& v) {
    return std::string(v.name) + (*v.value != '\0' ? "=" + std::string(v.value) : "");
  };
  for (const EnvironmentVariable& v : kEnvironment) column = std::max(column, term(v).size() + 2);
  for (const EnvironmentVariable& v : kEnvironment) out += Entry(term(v), column, v.meaning);
  return out;
}

}  // namespace kez::cli
