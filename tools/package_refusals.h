// Why an upgrade would refuse a package resource, said the same way by
// inspect and by upgrade for the files it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package_header.h"

namespace kez::cli {

// What a resource holds and why an upgrade would refuse it.
struct ResourceExamination {
  PackageHeader header;
  // The image's conversion, for HEX text images.
  bool hexTried = false;
  bool hexOk = false;
  std::uint32_t lowest = 0;
  std::uint32_t end = 0;
  std::optional<std::uint8_t> identification;
  // In the current language; empty when an upgrade would take it.
  std::vector<std::string> refusals;
};

// `resource`: unscrambled and padded to kImageBufferSize; `size`: its bytes
// before the padding. With `asPackage`, also the checks the run makes of the
// package's own image when its targets include the dongle (the image must be
// for the hardware generation of the package's ChipType).
ResourceExamination ExamineResource(std::span<const std::uint8_t> resource, std::uintmax_t size,
                                    bool asPackage);

// Bytes as two-digit hex numbers separated by spaces ("AB 56 CE 58").
std::string HexBytes(const std::uint8_t* data, std::size_t count);

// The first refusal of a resource as it is stored (scrambled); nothing when
// an upgrade would take it.
std::optional<std::string> ResourceRefusal(std::span<const std::uint8_t> stored, bool asPackage);

}  // namespace kez::cli
