#include "help_text.h"

#include <algorithm>
#include <cstring>

#include <cstdio>
#include <sstream>

#include "console.h"
#include "exit_codes.h"
#include "live_block.h"
#include "tool_environment.h"

namespace kez::cli {

namespace {

// Help lines stay within the terminal's width, 80 columns where the help
// goes to no terminal; one column is left free, where a terminal would
// break the line itself.
std::size_t TerminalWidth() { return static_cast<std::size_t>(TerminalColumns(stdout)); }

std::size_t Width() {
  const std::size_t columns = TerminalWidth();
  return (columns > 0 ? std::max<std::size_t>(columns, 20) : 80) - 1;
}

// The fewest columns a text beside its term may have.
constexpr std::size_t kLeastText = 24;

// Stands for a blank that must not break a line.
constexpr char kUnbroken = '\x01';

// `term` in a column of `column` characters after a two-space indent, then
// `text` filled to the width with continuation lines starting at the text's
// column (the layout help2man reads as a tagged paragraph). A term too long
// for its column puts the text on the next line when `below`.
std::string Entry(const std::string& term, std::size_t column, const std::string& text,
                  bool below = false) {
  const std::size_t width = Width();
  // Too narrow for the text beside its term: below it, a little indented.
  if (width < column + 2 + kLeastText) {
    column = 4;
    below = true;
  }
  std::string out = "  " + term;
  std::size_t indent = 0;
  if (below && term.size() + 2 > column) {
    indent = column + 2;
    // A term wider than the line itself is broken between its words too.
    if (out.size() > width) out = WrapWords(term, static_cast<int>(width), "  ");
    if (out.back() != '\n') out += "\n";
    out += std::string(indent, ' ');
  } else {
    out.append(column > term.size() ? column - term.size() : 2, ' ');
    indent = out.size();
  }
  std::size_t lineLength = indent;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (!first && lineLength + 1 + word.size() > width) {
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

// Lines longer than the width broken between words; an indented line keeps
// its indent on the lines it is broken into.
std::string Wrapped(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() <= Width()) {
      out += line + "\n";
      continue;
    }
    const std::size_t indent = line.find_first_not_of(' ');
    const std::string lead(indent == std::string::npos ? 0 : indent, ' ');
    out += WrapWords(line.substr(lead.size()), static_cast<int>(Width()), lead);
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

// The parser's layout on a terminal, broken at its width.
class TerminalFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool positional) const override {
    return Entry(make_option_name(opt, positional) + make_option_opts(opt), Column(),
                 make_option_desc(opt), true);
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return Entry(sub->get_display_name(true), Column(), sub->get_description(), true);
  }
  std::string make_description(const CLI::App* app) const override {
    return Wrapped(CLI::Formatter::make_description(app));
  }
  std::string make_footer(const CLI::App* app) const override {
    return Wrapped(CLI::Formatter::make_footer(app));
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    return Wrapped(CLI::Formatter::make_usage(app, std::move(name)));
  }

 private:
  // Descriptions beside the names where there is room for both, else below
  // them, a little indented.
  std::size_t Column() const { return Width() >= 72 ? get_column_width() - 2 : 4; }
};

}  // namespace

std::shared_ptr<CLI::Formatter> HelpFormatter() {
  if (TerminalWidth() == 0) return std::make_shared<CLI::Formatter>();
  return std::make_shared<TerminalFormatter>();
}

std::string ExitStatusHelp(unsigned subcommands) {
  std::string out = "Exit status:\n";
  for (const ExitStatus& status : kExitStatuses) {
    if ((status.subcommands & subcommands) == 0) continue;
    out += Entry(std::to_string(status.number), kStatusColumn, ExitMeaning(status, subcommands));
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
