// The device notice name reader over any bytes. A notice name comes from the
// system (or, on the virtual bus, from whatever wrote the attributes file),
// so it is outside input for the window: it must never crash, and a name
// whose identifier digits are not all hexadecimal must read as 0 so that it
// can never pass for the package's device.
#include <cstdint>
#include <string>
#include <string_view>

#include "notice_name.h"
#include "fuzz_check.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// What the field after a marker must read as: its digits when all `count`
// are there and hexadecimal, otherwise 0.
std::uint16_t Expected(std::string_view name, std::size_t at, std::size_t count) {
  if (at + count > name.size()) return 0;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = name[at + i];
    if (!IsHex(c)) return 0;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string name = kez::NormalizeNoticeName(raw);
  KEZ_FUZZ_CHECK(name.size() <= kez::kNoticeNameMax);
  KEZ_FUZZ_CHECK(name.find('\0') == std::string::npos);
  for (char c : name) KEZ_FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
  KEZ_FUZZ_CHECK(raw.substr(0, name.size()).size() == name.size());

  const auto ids = kez::ParseNoticeName(raw);
  const auto vidAt = name.find("VID_");
  const auto pidAt = name.find("PID_");
  const auto miAt = name.find("MI_");
  const bool allMarkers =
      vidAt != std::string::npos && pidAt != std::string::npos && miAt != std::string::npos;
  KEZ_FUZZ_CHECK(ids.has_value() == allMarkers);
  // Reading an already normalised name gives the same answer.
  KEZ_FUZZ_CHECK(kez::ParseNoticeName(name) == ids);
  if (!ids) return 0;

  KEZ_FUZZ_CHECK(ids->vid == Expected(name, vidAt + 4, 4));
  KEZ_FUZZ_CHECK(ids->pid == Expected(name, pidAt + 4, 4));
  KEZ_FUZZ_CHECK(ids->interfaceNumber == Expected(name, miAt + 3, 2));

  kez::PackageSettings settings;
  settings.PrimaryVid = ids->vid;
  settings.PrimaryPid = ids->pid;
  settings.SecondaryVid = 0x3C4D;
  settings.SecondaryPid = 0x0002;
  KEZ_FUZZ_CHECK(kez::IsPackageDevice(*ids, settings) ==
                 (ids->interfaceNumber == kez::kIapInterfaceNumber));
  return 0;
}
