// The command line's own words (its lines, summary, advice and errors), each
// in English and Simplified Chinese. The language is chosen once, as the
// program starts: --lang, else the user's locale. JSON keys and reason words
// never pass through here: they stay the same in every language.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "user_texts.h"

namespace kez::cli {

enum class Language { English, Chinese };

// The pair type of every user text (kez::Words): English first.
using kez::Words;

// "en" or "zh" (also "zh_CN", "zh-CN", ...); nothing for anything else.
std::optional<Language> ParseLanguage(std::string_view name);

// The user's language as the system tells it: LC_ALL, LC_MESSAGES, then LANG
// on POSIX systems (the first one set decides); the user's UI language on
// Windows. English unless that names Chinese.
Language SystemLanguage();

void SetLanguage(Language language);
Language CurrentLanguage();  // SystemLanguage() until SetLanguage is called

// The words in the current language. Placeholders {1}..{9} are replaced by
// the arguments in order of their number, so each language may place them
// where its grammar wants them.
std::string Say(const Words& words, std::initializer_list<std::string_view> args = {});

}  // namespace kez::cli
