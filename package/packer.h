// Building package resources: header + image + zero padding to 2,097,152
// bytes, then scrambled with the build's key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "package_description.h"
#include "package_header.h"

namespace kez {

// The header a description gives for an image of `imageLength` bytes.
PackageHeader HeaderFor(const PackageDescription& description, std::uint32_t imageLength);

// The unscrambled 2,097,152-byte package. Throws DescriptionError (field
// "image") for an image longer than 2,097,091 bytes.
std::vector<std::uint8_t> BuildPlainPackage(const PackageDescription& description,
                                            std::span<const std::uint8_t> image);

// The stored resource: BuildPlainPackage, then Unscramble.
std::vector<std::uint8_t> BuildResource(const PackageDescription& description,
                                        std::span<const std::uint8_t> image);

}  // namespace kez
