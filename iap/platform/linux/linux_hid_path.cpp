/*
 * Converts between a hidraw node with its optional markers and the single text path that stands
 * for both. Formatting appends the markers that are set in a fixed order; parsing takes them in
 * any order and gives up on the whole text at the first piece it cannot read. Both directions work
 * on text alone, so a path that parses may still name a node that is gone.
 */
#include "linux_hid_path.h"

#include <cstdio>

namespace iap {
namespace {

constexpr std::string_view kDevPrefix = "/dev/";
constexpr std::string_view kHidrawName = "hidraw";
// Node numbers are minor numbers; nine digits keep the value in 32 bits.
constexpr std::size_t kMaxNumberDigits = 9;

// The length must match exactly: with four digits asked for, "05ac" gives 0x05ac and "5ac" is
// refused. That bound also makes the callers' casts to 16 and 8 bits lossless.
std::optional<std::uint32_t> Hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;  // the format writes lower case only
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::optional<std::uint32_t> Decimal(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> HidrawNumber(std::string_view sysname) {
  if (!sysname.starts_with(kHidrawName)) return std::nullopt;
  return Decimal(sysname.substr(kHidrawName.size()), kMaxNumberDigits);
}

std::string FormatHidrawPath(const HidrawPath& path) {
  std::string text = path.devnode;
  char marker[16];
  if (path.vid) {
    std::snprintf(marker, sizeof marker, "&vid_%04x", *path.vid);
    text += marker;
  }
  if (path.pid) {
    std::snprintf(marker, sizeof marker, "&pid_%04x", *path.pid);
    text += marker;
  }
  if (path.usbInterface) {
    std::snprintf(marker, sizeof marker, "&mi_%02x", *path.usbInterface);
    text += marker;
  }
  if (path.collection) {
    // %02u pads but never cuts, while the parser takes exactly two digits, so only collections 1
    // to 99 survive the round trip.
    std::snprintf(marker, sizeof marker, "&col%02u", static_cast<unsigned>(*path.collection));
    text += marker;
  }
  return text;
}

std::optional<HidrawPath> ParseHidrawPath(std::string_view text) {
  HidrawPath path;
  const std::size_t amp = text.find('&');
  const std::string_view devnode = text.substr(0, amp);
  if (!devnode.starts_with(kDevPrefix)) return std::nullopt;
  // Only digits may follow the name, so "/dev/hidraw3/../sda" is refused here.
  const auto number = HidrawNumber(devnode.substr(kDevPrefix.size()));
  if (!number) return std::nullopt;
  path.devnode = std::string(devnode);
  path.number = *number;

  std::string_view rest = amp == std::string_view::npos ? std::string_view{} : text.substr(amp);
  while (!rest.empty()) {
    // rest starts with '&'
    rest.remove_prefix(1);
    const std::size_t next = rest.find('&');
    const std::string_view marker = rest.substr(0, next);
    // The remainder keeps its leading '&' for the next round: "&vid_05ac&mi_04" gives the marker
    // "vid_05ac" and leaves "&mi_04".
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);

    if (marker.starts_with("vid_") && !path.vid) {
      const auto value = Hex(marker.substr(4), 4);
      if (!value) return std::nullopt;
      path.vid = static_cast<std::uint16_t>(*value);
    } else if (marker.starts_with("pid_") && !path.pid) {
      const auto value = Hex(marker.substr(4), 4);
      if (!value) return std::nullopt;
      path.pid = static_cast<std::uint16_t>(*value);
    } else if (marker.starts_with("mi_") && !path.usbInterface) {
      const auto value = Hex(marker.substr(3), 2);
      if (!value) return std::nullopt;
      path.usbInterface = static_cast<std::uint8_t>(*value);
    } else if (marker.starts_with("col") && !path.collection) {
      const std::string_view digits = marker.substr(3);
      const auto value = digits.size() == 2 ? Decimal(digits, 2) : std::nullopt;
      // Collections count from 1 and the backend subtracts 1 to get an index, so "col00" would
      // wrap around.
      if (!value || *value == 0) return std::nullopt;
      path.collection = *value;
    } else {
      // A repeated marker lands here too, because its branch requires the field to be unset, as
      // does the empty marker left by "&&" or a trailing '&'.
      return std::nullopt;
    }
  }
  return path;
}

}  // namespace iap
