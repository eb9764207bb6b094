// The udev rules that let the logged-in user open the IAP interface of the
// package's devices without root.
#pragma once

#include <cstdint>
#include <string>

namespace kez {

inline constexpr char kUdevRulesFileName[] = "70-kez-iaptool.rules";

// Rules text for the package's two identifier pairs (a pair given twice is
// written once; 0000:0000 names no device and is left out).
std::string MakeUdevRules(std::uint16_t primaryVid, std::uint16_t primaryPid,
                          std::uint16_t secondaryVid, std::uint16_t secondaryPid);

}  // namespace kez
