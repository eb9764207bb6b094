// The environment variables kez-iaptool heeds, stated once: --help, the man
// page and the user's guide's table follow this table, and EnvironmentValue, the
// tool's one reader of its environment, reads no other. The IAP_ ones are
// read by the device library itself, so they steer every program that loads
// it; the tool reads them only for its own choices and words, and hands the
// library what it chose through the library's settings, never the
// environment.
#pragma once

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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
     "takes its place)"},
    {"LC_ALL, LC_MESSAGES, LANG", "",
     "the first of them that is set and not empty chooses the language of the tool's own words, "
     "and of upgrade's messages until the package names its own: Chinese for zh (zh_CN.UTF-8, "
     "...), English otherwise; --lang overrides it"},
}};

// A variable of the table: a name the table does not state does not compile.
class ToolVariable {
 public:
  consteval ToolVariable(const char* name) : name_(name) {
    if (!InTable(name)) throw "not in kEnvironment: state the variable there first";
  }
  const char* Name() const { return name_; }

 private:
  static consteval bool InTable(std::string_view name) {
    for (const EnvironmentVariable& v : kEnvironment) {
      std::string_view names = v.name;  // "A" or "A, B, C"
      while (!names.empty()) {
        const std::size_t comma = names.find(", ");
        if (names.substr(0, comma) == name) return true;
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 2);
      }
    }
    return false;
  }
  const char* name_;
};

// The variable's value when it is set and not empty. Read once where it is
// needed and passed on as data: the tool never writes its environment.
inline std::optional<std::string> EnvironmentValue(ToolVariable variable) {
  const char* value = std::getenv(variable.Name());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace kez::cli
