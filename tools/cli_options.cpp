/*
 * Reads the command line around the CLI11 parser: words are checked and reordered before parsing,
 * values are checked during it, and a refusal is reworded after it. ArrangeArguments looks names
 * up in the app it is given, so options and subcommands must be registered before it runs. It and
 * the parser's checks build their messages with Say at the moment of failure, so the language has
 * to be settled by then; LanguageArgument finds it with a plain scan that needs no parser.
 * UsageMessage recognises errors by the parser's own English phrases and falls back to showing its
 * text.
 */
#include "cli_options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli_messages.h"
#include "cli_words.h"
#include "exit_codes.h"
#include "file_io.h"
#include "text_safety.h"

namespace kez::cli {

namespace {

std::string Quoted(std::string_view word) { return "'" + PrintableText(std::string(word)) + "'"; }

// Compares whole words, so callers cut off any "=value" first. A run such as -vq matches nothing
// here.
bool IsGlobalSubcommandOption(std::string_view name) {
  return std::any_of(std::begin(kGlobalSubcommandOptions), std::end(kGlobalSubcommandOptions),
                     [&](const char* global) { return name == global; });
}

// The option of `app` itself (not of a subcommand) that `name` names.
const CLI::Option* OwnOption(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* option : app.get_options())
    if (option->check_name(name)) return option;
  return nullptr;
}

// True when the option's value must be the following word: for "--lang zh" but not "--lang=zh",
// which carries its own. A flag expects a minimum of 0 and never claims a word.
bool TakesValue(const CLI::Option* option, const std::string& arg) {
  return option != nullptr && option->get_expected_min() > 0 && arg.find('=') == std::string::npos;
}

// "--name=" with nothing after the '=' (say, "--wait=$SECONDS" with the
// variable unset). The parser would drop the empty value and read the option
// as given without one: a default wait, or the next word taken as its value.
std::optional<std::string> EmptyValue(const std::string& arg) {
  // Four characters is the shortest form, "--a=". The search finds the first '=', so "--wait="
  // (size 7, '=' at 6) matches, while "--a=b=" has a value and does not.
  if (arg.size() < 4 || arg.compare(0, 2, "--") != 0 || arg.find('=') != arg.size() - 1)
    return std::nullopt;
  return Say({"{1} has nothing after the '=': give the value there, or leave out the '='",
              "{1} 的 '=' 后面没有值：请在 '=' 后写上值，或去掉 '='"},
             {PrintableText(arg)});
}

// The fixed table comes first, in its own order, then registered subcommands it lacks. The filter
// that accepts everything matters: without a filter CLI11 returns only the subcommands already
// parsed, and here none has been.
std::vector<std::string> SubcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const SubcommandName& sub : kSubcommandNames) names.emplace_back(sub.name);
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (std::find(names.begin(), names.end(), sub->get_name()) == names.end())
      names.push_back(sub->get_name());
  return names;
}

std::string NamesText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Offers one close match if there is one; otherwise lists every name, since the user then has
// nothing to go on.
std::string UnknownSubcommand(const CLI::App& app, const std::string& word) {
  const std::vector<std::string> names = SubcommandNames(app);
  if (const auto nearest = NearestWord(word, names))
    return Say(
        {"unknown subcommand {1}; did you mean '{2}'?", "未知的子命令 {1}；是不是想用 '{2}'？"},
        {Quoted(word), *nearest});
  return Say(
      {"unknown subcommand {1} (the subcommands: {2})", "未知的子命令 {1}（可用的子命令：{2}）"},
      {Quoted(word), NamesText(names)});
}

std::string UnknownOption(const std::string& name, const std::vector<std::string>& known) {
  if (const auto nearest = NearestWord(name, known))
    return Say({"unknown option {1}; did you mean '{2}'?", "未知的选项 {1}；是不是想用 '{2}'？"},
               {Quoted(name), *nearest});
  return Say({"unknown option {1}", "未知的选项 {1}"}, {Quoted(name)});
}

// CLI11 keeps names without their dashes. They are put back so that the names compare directly
// with what the user typed.
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// The text after `lead` and before `tail` in `text`, when it has that shape.
std::optional<std::string> Between(const std::string& text, std::string_view lead,
                                   std::string_view tail) {
  // The length test comes first: it keeps the subtraction below from wrapping and stops lead and
  // tail from sharing characters. With an empty lead and the tail " is required", "--port is
  // required" gives 18 - 12 = 6 characters, "--port".
  if (text.size() < lead.size() + tail.size() || text.compare(0, lead.size(), lead) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  return text.substr(lead.size(), text.size() - lead.size() - tail.size());
}

// "A split B" as A and B.
std::optional<std::pair<std::string, std::string>> Split(const std::string& text,
                                                         std::string_view split) {
  // Cuts at the first occurrence, so later ones stay in the second half: "a = b = c" split at " =
  // " gives "a" and "b = c".
  const auto at = text.find(split);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + split.size())};
}

}  // namespace

// The first --lang wins, and words after "--" are not looked at. A final --lang with no word after
// it yields nothing here and is left to the parser. The value is returned unchecked.
std::optional<std::string> LanguageArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--lang" && i + 1 < argc) return std::string(argv[i + 1]);
    if (arg.starts_with("--lang=")) return std::string(arg.substr(7));
  }
  return std::nullopt;
}

// Works in two loops that share the index i: the first stops at the subcommand, the second carries
// on from there. Global options met early wait in `before`, because only the subcommand can tell
// whether it has them. So "--json --lang zh list" becomes "--lang zh list --json".
std::optional<std::vector<std::string>> ArrangeArguments(CLI::App& app, int argc, char** argv,
                                                         std::string& error) {
  std::vector<std::string> before;  // global options met before the subcommand
  std::vector<std::string> args;
  int i = 1;
  CLI::App* sub = nullptr;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    // A lone "-" is not an option; it goes on to the subcommand lookup like any other word.
    if (arg.size() > 1 && arg[0] == '-') {
      if (auto empty = EmptyValue(arg)) {
        error = std::move(*empty);
        return std::nullopt;
      }
      const std::string name = arg.substr(0, arg.find('='));
      // The tool's own options are tried before the global list and keep their place ahead of the
      // subcommand.
      if (const CLI::Option* own = OwnOption(app, name)) {
        args.push_back(arg);
        // The value is taken along with its option. Left for the next round, the "zh" of "--lang
        // zh list" would be looked up as a subcommand and refused.
        if (TakesValue(own, arg) && i + 1 < argc) args.push_back(argv[++i]);
        continue;
      }
      if (IsGlobalSubcommandOption(name)) {
        before.push_back(arg);
        continue;
      }
      // Suggestions are drawn from the options accepted in this position, not from those of a
      // subcommand, which is not known yet.
      std::vector<std::string> known = OptionNames(app);
      known.insert(known.end(), std::begin(kGlobalSubcommandOptions),
                   std::end(kGlobalSubcommandOptions));
      error = UnknownOption(name, known);
      return std::nullopt;
    }
    for (CLI::App* candidate : app.get_subcommands([](CLI::App*) { return true; }))
      if (candidate->check_name(arg)) sub = candidate;
    if (sub == nullptr) {
      error = UnknownSubcommand(app, arg);
      return std::nullopt;
    }
    args.push_back(arg);
    // From here its refusals and its lines name it.
    SetCurrentCommand("kez-iaptool " + sub->get_name());
    // Steps past the subcommand's name so that the second loop starts at the word after it.
    ++i;
    break;
  }
  // With nothing held back, a missing subcommand passes through for the parser to report. With
  // something held back it ends here, which is what lets the next loop use sub without a null
  // test.
  if (sub == nullptr && !before.empty()) {
    error = Say({"{1} belongs to a subcommand: give one after it (the subcommands: {2})",
                 "{1} 是子命令的选项：请在其后给出子命令（可用的子命令：{2}）"},
                {before.front(), NamesText(SubcommandNames(app))});
    return std::nullopt;
  }
  for (std::size_t k = 0; k < before.size(); ++k) {
    const std::string& arg = before[k];
    const std::string name = arg.substr(0, arg.find('='));
    const CLI::Option* option = sub->get_option_no_throw(name);
    if (option == nullptr) {
      error = Say({"{1} is not an option of {2}", "{2} 没有 {1} 选项"}, {name, sub->get_name()});
      return std::nullopt;
    }
    // Placed right after the subcommand's name, ahead of its own words, so a later "--" cannot
    // turn it into a positional argument.
    args.push_back(arg);
  }
  // The subcommand's own words: an option neither it nor the tool knows is
  // named here, where the parser would take it for a positional argument.
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    args.push_back(arg);
    // Everything after "--" is copied unchecked. If the first loop stopped at "--", i still points
    // to it and this branch copies it and the rest.
    if (arg == "--") {
      for (++i; i < argc; ++i) args.emplace_back(argv[i]);
      break;
    }
    // Short flags run together (-vq) are the parser's to take apart.
    if (sub == nullptr || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg.size() > 2))
      continue;
    if (auto empty = EmptyValue(arg)) {
      error = std::move(*empty);
      return std::nullopt;
    }
    const std::string name = arg.substr(0, arg.find('='));
    // The subcommand's meaning of a name comes before the tool's; whichever option is found
    // decides whether the next word is its value.
    const CLI::Option* option = sub->get_option_no_throw(name);
    if (option == nullptr) option = OwnOption(app, name);
    if (option == nullptr) {
      std::vector<std::string> known = OptionNames(*sub);
      const std::vector<std::string> own = OptionNames(app);
      known.insert(known.end(), own.begin(), own.end());
      error = UnknownOption(name, known);
      return std::nullopt;
    }
    // The value is copied without being examined, so one that begins with a dash, as in "--wait
    // -1", is not refused here as an unknown option.
    if (TakesValue(option, arg) && i + 1 < argc) args.emplace_back(argv[++i]);
  }
  return args;
}

// Fills an edit-distance table for each candidate and keeps the smallest result. On a tie the
// earlier candidate stays, so the order of the list matters. Letters are compared as bytes, and
// case counts.
std::optional<std::string> NearestWord(std::string_view word,
                                       const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // Starts one above the limit because the test below is a strict less-than. For "lits" the limit
  // is max(1, 4 / 3) = 1, so the start is 2, and "list", one swap away, is accepted. The dashes of
  // an option name count towards its length.
  std::size_t bestDistance = std::max<std::size_t>(1, word.size() / 3) + 1;
  for (const std::string& candidate : candidates) {
    // Edits to turn one into the other; two letters swapped count as one.
    const std::size_t rows = word.size() + 1, columns = candidate.size() + 1;
    // One flat array, row after row: at(a, b) is the number of edits that turn the first a letters
    // of word into the first b of candidate.
    std::vector<std::size_t> d(rows * columns);
    const auto at = [&](std::size_t a, std::size_t b) -> std::size_t& {
      return d[a * columns + b];
    };
    // The borders are the cases with an empty side: a deletions down the first column, b
    // insertions along the first row.
    for (std::size_t a = 0; a < rows; ++a) at(a, 0) = a;
    for (std::size_t b = 0; b < columns; ++b) at(0, b) = b;
    for (std::size_t a = 1; a < rows; ++a) {
      for (std::size_t b = 1; b < columns; ++b) {
        const std::size_t change = word[a - 1] == candidate[b - 1] ? 0 : 1;
        // The cheapest of dropping a letter, adding one, or keeping or changing the last one. All
        // three cells are already filled, as the loops go row by row and left to right.
        at(a, b) = std::min({at(a - 1, b) + 1, at(a, b - 1) + 1, at(a - 1, b - 1) + change});
        if (a > 1 && b > 1 && word[a - 1] == candidate[b - 2] && word[a - 2] == candidate[b - 1])
          at(a, b) = std::min(at(a, b), at(a - 2, b - 2) + 1);
      }
    }
    const std::size_t distance = at(rows - 1, columns - 1);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  return best;
}

// In CLI11 a check accepts by returning an empty string; any other text is the refusal. The range
// given as the description is what the help shows beside the option.
CLI::Validator WholeNumber(long long min, long long max) {
  const std::string range = std::to_string(min) + ".." + std::to_string(max);
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        long long value = 0;
        const char* end = text.data() + text.size();
        const auto [at, fault] = std::from_chars(text.data(), end, value);
        // The whole text must be used up: "12x" parses as 12 but stops at the x. Overflow arrives
        // as a fault, and from_chars accepts neither leading spaces nor a plus sign.
        if (fault == std::errc() && at == end && value >= min && value <= max) return "";
        return Say({"{1} is not a whole number from {2} to {3}", "{1} 不是 {2} 到 {3} 之间的整数"},
                   {Quoted(text), std::to_string(min), std::to_string(max)});
      },
      range);
}

CLI::Validator Seconds(double min, double max) {
  const auto number = [](double v) {
    char text[32];
    // %g keeps the bounds short, 0.5 and 30 rather than 0.500000 and 30.000000. It rounds to six
    // significant digits, so the text may be coarser than the bound that is compared.
    std::snprintf(text, sizeof text, "%g", v);
    return std::string(text);
  };
  const std::string range = number(min) + ".." + number(max);
  return CLI::Validator(
      [min, max, number](std::string& text) -> std::string {
        double value = 0;
        const char* end = text.data() + text.size();
        const auto [at, fault] = std::from_chars(text.data(), end, value);
        // from_chars also reads "inf" and "nan" as numbers; isfinite refuses both whatever the
        // bounds are.
        if (fault == std::errc() && at == end && std::isfinite(value) && value >= min &&
            value <= max)
          return "";
        return Say(
            {"{1} is not a number of seconds from {2} to {3}", "{1} 不是 {2} 到 {3} 之间的秒数"},
            {Quoted(text), number(min), number(max)});
      },
      range);
}

CLI::Validator NotEmpty() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (!text.empty()) return "";
        return Say({"an empty value names nothing: give one, or leave the option out",
                    "空值没有指明任何东西：请给出一个值，或去掉该选项"});
      },
      "");
}

std::optional<std::string> TraceFileProblem(const std::string& file) {
  // An empty name means that no trace was asked for, which is no problem.
  if (file.empty()) return std::nullopt;
#ifdef _WIN32
  // Opening in append mode leaves existing content alone, and creates the file if it is absent. N
  // keeps the handle from being inherited by child processes.
  std::FILE* f = _wfopen(PathFromUtf8(file).c_str(), L"aN");
  if (f == nullptr) return ErrnoText(errno);
  std::fclose(f);
  return std::nullopt;
#else
  // Tries the real open, so a file that was absent exists afterwards, with mode 0600 at most.
  // O_NOFOLLOW fails on a link in the last part of the path, and O_NONBLOCK keeps a pipe with no
  // reader from hanging the program.
  const int fd =
      ::open(file.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return ErrnoText(errno);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the answer is about the very file that was
  // opened. It must therefore come before close.
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  ::close(fd);
  if (!own) return Say({"not a regular file owned by this user", "不是本用户拥有的普通文件"});
  return std::nullopt;
#endif
}

// Each branch looks for a fixed phrase of CLI11, so a change in the parser's wording sends that
// error to the last line, still reported but not translated. Names and values are cut out of the
// text with Between and Split.
std::string UsageMessage(const CLI::ParseError& error) {
  const std::string kind = error.get_name();
  const std::string text = error.what();
  if (kind == "RequiredError") {
    // Must be tested before the general form below, which this sentence also fits: it would yield
    // "A subcommand" as the missing name.
    if (text == "A subcommand is required") {
      std::vector<std::string> names;
      for (const SubcommandName& sub : kSubcommandNames) names.emplace_back(sub.name);
      return Say({"give a subcommand: {1}", "请给出一个子命令：{1}"}, {NamesText(names)});
    }
    if (const auto name = Between(text, "", " is required"))
      return Say({"{1} is required", "缺少 {1}"}, {*name});
  }
  if (kind == "RequiresError") {
    if (const auto pair = Split(text, " requires "))
      return Say({"{1} needs {2}", "{1} 需要与 {2} 一起使用"}, {pair->first, pair->second});
  }
  if (kind == "ExcludesError") {
    if (const auto pair = Split(text, " excludes "))
      return Say(
          {"{1} excludes {2}: give only one of them", "{1} 与 {2} 不能同时使用，请只给出其中一个"},
          {pair->first, pair->second});
  }
  // A subcommand's extras carry the subcommand's name as their kind; the
  // parser took the words last first, so it lists them that way.
  if (kind == "ExtrasError" || text.starts_with("The following argument")) {
    const std::size_t colon = text.find(": ");
    if (colon != std::string::npos) {
      std::vector<std::string> words;
      std::istringstream listed(text.substr(colon + 2));
      // Inserting at the front turns the list round: "three two one" comes out as "one, two,
      // three", the order in which the user typed them.
      for (std::string word; listed >> word;) words.insert(words.begin(), word);
      if (words.size() > 1)
        return Say({"unexpected arguments: {1}", "多余的参数：{1}"},
                   {PrintableText(NamesText(words))});
      return Say({"unexpected argument: {1}", "多余的参数：{1}"},
                 {PrintableText(NamesText(words))});
    }
  }
  if (kind == "ArgumentMismatch") {
    if (const auto name = Between(text, "Expected exactly 1 arguments to ", ", got 0"))
      return Say({"{1} needs a value", "{1} 需要一个值"}, {*name});
    if (const auto pair = Split(text, ": too many inputs for a flag"))
      return Say({"{1} takes no value", "{1} 不接受值"}, {pair->first});
    // The type name stands between the two phrases, as in "--port: 1 required TEXT missing", so
    // only the start and the end are compared.
    if (const auto pair = Split(text, ": 1 required "); pair && pair->second.ends_with(" missing"))
      return Say({"{1} needs a value", "{1} 需要一个值"}, {pair->first});
    if (const auto pair = Split(text, ": At Most 1 required but received "))
      return Say({"{1} is given more than once: give it once", "{1} 给出了不止一次：请只给出一次"},
                 {pair->first});
  }
  if (kind == "ConversionError") {
    if (const auto pair = Split(text, ": too many inputs for a flag"))
      return Say({"{1} takes no value", "{1} 不接受值"}, {pair->first});
    if (const auto pair = Split(text, ": Should be true/false or a number"))
      return Say({"{1} takes no value", "{1} 不接受值"}, {pair->first});
    // An empty tail means the rest of the text: "Could not convert: --n = abc" leaves "--n = abc",
    // which splits into the option and its value.
    if (const auto rest = Between(text, "Could not convert: ", "")) {
      if (const auto pair = Split(*rest, " = "))
        return Say({"{1}: {2} is not a valid value", "{1}：{2} 不是有效的值"},
                   {pair->first, Quoted(pair->second)});
    }
  }
  // The checks above and the subcommands' own refusals are worded already.
  if (kind == "ValidationError") return PrintableText(text);
  // The parser's text stays English in either language; the Chinese form puts a lead-in before it
  // saying that the command line is wrong.
  return Say({"{1}", "命令行有误：{1}"}, {PrintableText(text)});
}

}  // namespace kez::cli
