// The one form of the lines the programs say on their own behalf on stderr:
//   kez-iaptool SUBCOMMAND: error: ...
//   kez-iaptool SUBCOMMAND: warning: ...
// (kez-pack's the same), the words "error" and "warning" in the current
// language. Every subcommand says its errors and warnings through here, so a
// script or a person reads one shape whatever went wrong.
#pragma once

#include <string>
#include <string_view>

namespace kez::cli {

// The command that is running, as its lines name it: "kez-iaptool info",
// "kez-pack bundle", or the program alone before a subcommand is known.
// Set once the command line names it; "kez-iaptool" until then.
void SetCurrentCommand(std::string name);
const std::string& CurrentCommand();
// "kez-iaptool SUBCOMMAND".
std::string CommandName(std::string_view subcommand);

// -q/--quiet: warnings and notes are left unsaid, errors never are.
void SetQuiet(bool quiet);
bool Quiet();

// "error: TEXT" and "warning: TEXT" in the current language, without the
// command's name (for a caller that puts the name in front itself).
std::string ErrorText(std::string_view text);
std::string WarningText(std::string_view text);

// "COMMAND: error: TEXT\n" and "COMMAND: warning: TEXT\n".
std::string ErrorLine(std::string_view command, std::string_view text);
std::string WarningLine(std::string_view command, std::string_view text);

// The lines above for the current command, written to stderr at once (a
// warning not under --quiet).
void SayError(std::string_view text);
void SayWarning(std::string_view text);

}  // namespace kez::cli
