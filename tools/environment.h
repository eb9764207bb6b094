// The environment variables kez-iaptool heeds, stated once: --help, the man
// page and the README's table follow this table. The IAP_ ones are read by
// the device library itself, so they steer every program that loads it.
#pragma once

#include <array>

namespace kez::cli {

struct EnvironmentVariable {
  const char* name;   // one variable, or several read in turn
  const char* value;  // what it holds, as help shows it after "="; "" for none
  const char* meaning;
};

inline constexpr std::array<EnvironmentVariable, 4> kEnvironment{{
    {"IAP_VHID_DIR", "DIR",
     "when set and not empty, the device library uses the virtual HID bus in DIR (devices "
     "played by iap-devsim) and no real device at all; a path that is not a usable directory "
     "gives no devices"},
    {"IAP_PORT", "PORT",
     "when set and not empty, every device search of the library is confined to the device at "
     "this port (its place on the bus, as kez-iaptool list shows it)"},
    {"IAP_TRACE", "FILE",
     "the device library appends every report it sends and receives to FILE, with its time, "
     "link and transfer result; read once, when the library is first used (kez-iaptool --trace "
     "sets it)"},
    {"LC_ALL, LC_MESSAGES, LANG", "",
     "the first of them that is set and not empty chooses the language of the tool's own words, "
     "and of upgrade's messages until the package names its own: Chinese for zh (zh_CN.UTF-8, "
     "...), English otherwise; --lang overrides it"},
}};

}  // namespace kez::cli
