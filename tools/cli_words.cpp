/*
 * Holds the process-wide language and fills message templates in it; the system's language is
 * looked up on first use unless SetLanguage came earlier.
 */
#include "cli_words.h"

#include <atomic>

namespace kez::cli {

namespace {

// -1 until chosen; then the Language's value.
std::atomic<int> g_language{-1};

}  // namespace

std::optional<Language> ParseLanguage(std::string_view name) {
  if (name == "en" || name.starts_with("en_") || name.starts_with("en-")) return Language::English;
  if (name == "zh" || name.starts_with("zh_") || name.starts_with("zh-")) return Language::Chinese;
  return std::nullopt;
}

void SetLanguage(Language language) { g_language.store(static_cast<int>(language)); }

Language CurrentLanguage() {
  int value = g_language.load();
  if (value < 0) {
    SetLanguage(SystemLanguage());
    value = g_language.load();
  }
  return static_cast<Language>(value);
}

std::string Say(const Words& words, std::initializer_list<std::string_view> args) {
  const std::string_view text = CurrentLanguage() == Language::Chinese ? words.zh : words.en;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a complete {1} to {9} is a placeholder; other braces are copied as they stand.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' &&
        text[i + 2] == '}') {
      const std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
      // A number without an argument leaves nothing behind. Inserted text is not scanned again, so
      // a "{2}" inside an argument stays literal.
      if (n < args.size()) out.append(*(args.begin() + n));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace kez::cli
