#include <cstdlib>
#include <string_view>

#include "cli_words.h"

namespace kez::cli {

Language SystemLanguage() {
  // The first of these that is set and not empty decides, as for any
  // program's messages; "C" and "POSIX" are English.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return ParseLanguage(value).value_or(Language::English);
  }
  return Language::English;
}

}  // namespace kez::cli
