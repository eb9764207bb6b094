/*
 * Turns a device notice's name into numeric ids and tests them against the package's two devices.
 * ParseNoticeName normalises the name first, so its upper-case markers also match lower-case
 * names, then has ReadHexField read the digits after each one. A missing marker yields no ids at
 * all, while unreadable digits yield a field of 0.
 */
#include "notice_name.h"

namespace kez {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::uint16_t ReadHexField(std::string_view text, std::size_t pos, std::size_t count) {
  std::uint16_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = pos + i;
    const int digit = at < text.size() ? HexDigit(text[at]) : -1;
    if (digit < 0) return 0;
    // "1A2B" builds up as 0x1, 0x1A, 0x1A2, 0x1A2B; past four digits the cast would keep only the
    // low 16 bits.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

std::string NormalizeNoticeName(std::string_view name) {
  std::string out(name.substr(0, kNoticeNameMax));
  // A zero byte ends the name as it would in the fixed buffer.
  if (const auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<NoticeIds> ParseNoticeName(std::string_view name) {
  const std::string upper = NormalizeNoticeName(name);
  // The view points into `upper`, which must stay alive and unchanged during the searches.
  const std::string_view text(upper);
  const auto vidAt = text.find("VID_");
  if (vidAt == std::string_view::npos) return std::nullopt;
  const auto pidAt = text.find("PID_");
  if (pidAt == std::string_view::npos) return std::nullopt;
  const auto miAt = text.find("MI_");
  if (miAt == std::string_view::npos) return std::nullopt;
  NoticeIds ids;
  ids.vid = ReadHexField(text, vidAt + 4, 4);
  ids.pid = ReadHexField(text, pidAt + 4, 4);
  ids.interfaceNumber = ReadHexField(text, miAt + 3, 2);
  return ids;
}

bool IsPackageDevice(const NoticeIds& ids, const PackageSettings& settings) {
  if (ids.interfaceNumber != kIapInterfaceNumber) return false;
  // Both ids must come from the same pair: the primary vid with the secondary pid is no match.
  return (ids.vid == settings.PrimaryVid && ids.pid == settings.PrimaryPid) ||
         (ids.vid == settings.SecondaryVid && ids.pid == settings.SecondaryPid);
}

}  // namespace kez
