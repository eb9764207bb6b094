// Reading a device notice's interface name: which vendor, product and USB
// interface it speaks of. Kept free of Qt and of the window so that a fuzz
// target can drive it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "package_state.h"

namespace kez {

// The notice handler's name buffer holds 260 bytes with the terminating zero.
inline constexpr std::size_t kNoticeNameMax = 259;

// The IAP reports travel on USB interface 4; notices for the keyboard's other
// interfaces must not touch the Start button.
inline constexpr std::uint16_t kIapInterfaceNumber = 4;

struct NoticeIds {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t interfaceNumber = 0;
  bool operator==(const NoticeIds&) const = default;
};

// Reads `count` characters of `text` from `pos` as hexadecimal, in 16 bits.
// A character that is no hexadecimal digit (or the end of the text) stops the
// reading and makes the whole result 0 — the rule the device names were
// always read with, kept so that a malformed name never matches a real pair.
std::uint16_t ReadHexField(std::string_view text, std::size_t pos, std::size_t count);

// The name as the handler searches it: cut at 259 characters, upper-cased
// (ASCII letters only; other bytes stay as they are).
std::string NormalizeNoticeName(std::string_view name);

// Finds "VID_" (4 digits), "PID_" (4 digits) and "MI_" (2 digits), each at
// its first occurrence, in the normalised name. Nothing when a marker is
// missing.
std::optional<NoticeIds> ParseNoticeName(std::string_view name);

// True when the ids name interface 4 of the package's primary or secondary
// device.
bool IsPackageDevice(const NoticeIds& ids, const PackageSettings& settings);

}  // namespace kez
