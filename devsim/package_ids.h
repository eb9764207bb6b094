// Reads the identifiers and chip type out of a scrambled package file, so that
// iap-devsim can play the device a given package is meant for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace devsim {

// The chip type and the USB identifiers of the devices a package is written for.
struct PackageDeviceIds {
  std::uint8_t chipType = 0;
  std::uint16_t primaryVid = 0;
  std::uint16_t primaryPid = 0;
  std::uint16_t secondaryVid = 0;
  std::uint16_t secondaryPid = 0;
};

// Unscrambles the header with the build's package key. nullopt (and `error`
// set) when the file cannot be read, is too short or too long for a package,
// or its magic does not match.
std::optional<PackageDeviceIds> ReadPackageDeviceIds(const std::filesystem::path& file,
                                                     std::string& error);

}  // namespace devsim
