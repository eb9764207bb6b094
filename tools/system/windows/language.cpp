/*
 * Picks the tool's language from the user's Windows display language, where every regional variant
 * of Chinese counts as Chinese.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "cli_words.h"

namespace kez::cli {

Language SystemLanguage() {
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ? Language::Chinese
                                                                     : Language::English;
}

}  // namespace kez::cli
