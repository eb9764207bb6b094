/*
 * Builds the error and warning lines and writes them to stderr. The Say functions take the command
 * name from process-wide state, while the Line functions use the name they are given. Neither that
 * name nor the quiet flag is locked, so set both before other threads report anything.
 */
#include "cli_messages.h"

#include <cstdio>
#include <utility>

#include "cli_words.h"

namespace kez::cli {

namespace {
// A function-local static is built on first use, so the default name is ready whenever it is asked
// for.
std::string& Current() {
  static std::string command = "kez-iaptool";
  return command;
}
}  // namespace

void SetCurrentCommand(std::string name) { Current() = std::move(name); }

const std::string& CurrentCommand() { return Current(); }

std::string CommandName(std::string_view subcommand) {
  return "kez-iaptool " + std::string(subcommand);
}

namespace {
bool quietRun = false;
}  // namespace

void SetQuiet(bool quiet) { quietRun = quiet; }
bool Quiet() { return quietRun; }

std::string ErrorText(std::string_view text) { return Say({"error: {1}", "错误：{1}"}, {text}); }

std::string WarningText(std::string_view text) {
  return Say({"warning: {1}", "警告：{1}"}, {text});
}

std::string ErrorLine(std::string_view command, std::string_view text) {
  return std::string(command) + ": " + ErrorText(text) + "\n";
}

std::string WarningLine(std::string_view command, std::string_view text) {
  return std::string(command) + ": " + WarningText(text) + "\n";
}

void SayError(std::string_view text) {
  std::fputs(ErrorLine(CurrentCommand(), text).c_str(), stderr);
  std::fflush(stderr);
}

void SayWarning(std::string_view text) {
  // Quiet is checked only here; WarningText and WarningLine still return their text.
  if (Quiet()) return;
  std::fputs(WarningLine(CurrentCommand(), text).c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kez::cli
