// How the command line is read before and around the parser: the options
// that may stand on either side of the subcommand, number checks that name
// their range, and the parser's refusals said in the user's language.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kez::cli {

// Options a subcommand may define that are also accepted before its name
// (`kez-iaptool --json list` reads as `kez-iaptool list --json`). The tool's
// own options (--trace, --lang) are accepted anywhere already.
inline constexpr const char* kGlobalSubcommandOptions[] = {"--json", "-v", "--verbose", "-q",
                                                           "--quiet"};

// The arguments after the program's name, with every global option found
// before the subcommand moved to just after it. Nothing, with `error` set
// (said in the current language), for a word that is neither the tool's
// option nor a subcommand, or a global option the subcommand does not have.
std::optional<std::vector<std::string>> ArrangeArguments(CLI::App& app, int argc, char** argv,
                                                         std::string& error);

// The value of --lang (or --lang=) among the arguments, before any "--".
std::optional<std::string> LanguageArgument(int argc, char** argv);

// The candidate nearest to `word` by edit distance, when near enough to be
// a likely slip (at most a third of its letters, at least one).
std::optional<std::string> NearestWord(std::string_view word,
                                       const std::vector<std::string>& candidates);

// Checks that name their range in plain words, for options taking a whole
// number or a number of seconds.
CLI::Validator WholeNumber(long long min, long long max);
CLI::Validator Seconds(double min, double max);

// Why `file` cannot be the trace (opened as the device library will open
// it: appended to, created when absent, a regular file of this user, no
// link followed); nothing when it can.
std::optional<std::string> TraceFileProblem(const std::string& file);

// A value that may not be empty (`--port ""` names no port).
CLI::Validator NotEmpty();

// The parser's refusal in plain words, in the current language.
std::string UsageMessage(const CLI::ParseError& error);

}  // namespace kez::cli
