// kez-iaptool's command line: global options, the subcommands' parse, the exit status.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "McuProgramIAPExt.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "cli_words.h"
#include "subcommands.h"
#include "console.h"
#include "exit_codes.h"
#include "help_text.h"
#include "reasons.h"
#include "text_safety.h"

namespace {

// Why --trace's file was refused, when it was: a run that tells its end in
// JSON tells this too.
std::string& TraceRefusal() {
  static std::string refusal;
  return refusal;
}

void SetTraceFile(const std::string& file) {
  // Refused here, before anything is sent, rather than left to the library,
  // which would go on without a trace.
  std::optional<std::string> problem = kez::cli::TraceFileProblem(file);
  // Set before the first library call, so IAP_TRACE's file is never opened.
  // An empty name leaves tracing off.
  if (!problem && IapExt_SetTraceFile(file.c_str()) == 0)
    problem = kez::cli::Say({"the device library cannot open it", "设备库无法打开它"});
  if (!problem) return;
  TraceRefusal() = kez::cli::Say({"{1} cannot be written: {2}", "无法写入 {1}：{2}"},
                                 {kez::cli::PrintableText(file), *problem});
  throw CLI::ValidationError(TraceRefusal());
}

int UsageError(const std::string& message) {
  std::cerr << kez::cli::ErrorLine(kez::cli::CurrentCommand(), message)
            << kez::cli::Say(
                   {"Run with --help for more information.", "运行 kez-iaptool --help 查看用法。"})
            << "\n";
  return kez::cli::kExitUsage;
}

}  // namespace

int kez::cli::RunCommandLine(int argc, char** argv) {
  // The language comes first: every refusal below is said in it.
  if (const auto lang = LanguageArgument(argc, argv)) {
    const auto language = ParseLanguage(*lang);
    if (!language)
      return UsageError(Say({"--lang: {1} is not a language of this program (en, zh)",
                             "--lang：{1} 不是本程序支持的语言（en、zh）"},
                            {"'" + PrintableText(*lang) + "'"}));
    SetLanguage(*language);
  }
  CLI::App app{"KEZ_IAPTool: firmware upgrade of the keyboard and its dongle over USB HID"};
  app.set_version_flag("-V,--version", std::string("KEZ_IAPTool ") + KEZ_TOOL_VERSION);
  app.formatter(HelpFormatter());
  app.require_subcommand(1);
  app.fallthrough();
  app.name("kez-iaptool");
  app.footer(
      "A subcommand's --json, -v and -q/--quiet may also be given before it, and --trace and "
      "--lang after it.\n\n" +
      kez::cli::ToolHelpFooter());
  std::string traceFile;
  app.add_option("--trace", traceFile,
                 "append every report sent to and received from a device to this "
                 "file, with its time, link and transfer result (in place of IAP_TRACE)")
      ->type_name("FILE")
      ->each(SetTraceFile);
  std::string language;
  app.add_option("--lang", language,
                 "the language of the program's own words: en or zh (default: from LC_ALL, "
                 "LC_MESSAGES or LANG)")
      ->type_name("LANG");

  int exitCode = 0;
  kez::cli::RegisterCommands(app, exitCode);

  std::string refusal;
  auto args = ArrangeArguments(app, argc, argv, refusal);
  if (!args) return UsageError(refusal);
  std::reverse(args->begin(), args->end());  // the parser takes them last first
  try {
    app.parse(*args);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::ParseError& e) {
    // A run whose end is read as JSON hears of a trace it cannot keep there.
    if (!TraceRefusal().empty()) {
      for (const CLI::App* sub : app.get_subcommands())
        if (const auto status =
                FinishEarlyAsJson(*sub, kExitUsage, reason::kFile, "--trace: " + TraceRefusal()))
          return *status;
    }
    return UsageError(UsageMessage(e));
  }
  return exitCode;
}
