#include <string_view>

#include "cli_words.h"
#include "tool_environment.h"

namespace kez::cli {

Language SystemLanguage() {
  // The first of these that is set and not empty decides, as for any
  // program's messages; "C" and "POSIX" are English.
  for (const ToolVariable name :
       {ToolVariable("LC_ALL"), ToolVariable("LC_MESSAGES"), ToolVariable("LANG")}) {
    if (const auto value = EnvironmentValue(name))
      return ParseLanguage(*value).value_or(Language::English);
  }
  return Language::English;
}

}  // namespace kez::cli
