/*
 * Builds a lock file name from the port string alone, so equal ports give equal names in any
 * process.
 */
#include "common/port_hold_name.h"

#include <cstdint>
#include <cstdio>

namespace iap {

namespace {

// Longer escaped names are hashed, well within every file system's limit.
constexpr std::size_t kMaxEscapedLength = 160;

}  // namespace

std::string PortHoldFileName(const std::string& port) {
  std::string escaped;
  for (const unsigned char c : port) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      escaped += static_cast<char>(c);
    } else {
      // Room for three characters and the terminator: '/' becomes %2F. '%' is escaped too, so
      // different ports never share an escaped name.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
  }
  if (escaped.size() > kMaxEscapedLength) {
    // FNV-1a, 64 bits.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : port) hash = (hash ^ c) * 0x100000001b3ull;
    char text[24];
    // Escaping turns '#' into %23, so a hashed name cannot equal an escaped one.
    std::snprintf(text, sizeof text, "#%016llx", static_cast<unsigned long long>(hash));
    escaped = text;
  }
  return "mcuprogramiap-port-" + escaped + ".lock";
}

}  // namespace iap
