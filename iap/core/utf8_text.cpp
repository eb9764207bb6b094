#include "core/utf8_text.h"

namespace iap {

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
  text = text.substr(0, text.find('\0'));
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  // Back off over continuation bytes (10xxxxxx) to the start of the
  // character that does not fit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace iap
