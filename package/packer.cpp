/*
 * Lays out a firmware package as header, image and zero padding in a buffer of fixed size, then
 * scrambles the whole buffer to give the stored resource.
 */
#include "packer.h"

#include <algorithm>
#include <string>

#include "unscramble.h"

namespace kez {

PackageHeader HeaderFor(const PackageDescription& d, std::uint32_t imageLength) {
  PackageHeader h;
  h.magic = kPackageMagic;
  h.language = d.language;
  h.targets = d.targets;
  h.imageFormat = d.imageFormat;
  h.startAddress = d.startAddress;
  h.imageLength = imageLength;
  h.settings = d.settings;
  return h;
}

std::vector<std::uint8_t> BuildPlainPackage(const PackageDescription& description,
                                            std::span<const std::uint8_t> image) {
  // The limit is the buffer less its header, 2,097,152 - 61 = 2,097,091, so the copies below stay
  // inside the buffer.
  if (image.size() > kMaxImageLength)
    throw DescriptionError("image", "is " + std::to_string(image.size()) + " bytes long, at most " +
                                        std::to_string(kMaxImageLength) + " fit the package");
  std::vector<std::uint8_t> package(kImageBufferSize, 0);
  const auto header =
      EncodeHeader(HeaderFor(description, static_cast<std::uint32_t>(image.size())));
  std::copy(header.begin(), header.end(), package.begin());
  std::copy(image.begin(), image.end(), package.begin() + kHeaderLength);
  return package;
}

std::vector<std::uint8_t> BuildResource(const PackageDescription& description,
                                        std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> resource = BuildPlainPackage(description, image);
  // Unscramble XORs with a repeating 8-byte pattern, so the same call scrambles plain bytes and a
  // second one restores them.
  Unscramble(resource);
  return resource;
}

}  // namespace kez
