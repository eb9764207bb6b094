/*
 * Converts the settings header between its packed bytes and PackageHeader, and finds the image
 * data behind it. ReadHeader and EncodeHeader use the same offset constants, so a field added to
 * one must be added to the other or it is lost in a round trip. Neither judges the values;
 * checking the magic is a separate step.
 */
#include "package_header.h"

#include <algorithm>

namespace kez {
namespace {

// Low byte first, whatever the machine's own byte order: 0x1234 is stored as 34 12.
void WriteU16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

void WriteU32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// Only the length is checked. A wrong magic is copied as it is, so callers must ask HasMagic
// themselves.
std::optional<PackageHeader> ReadHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderLength) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  PackageHeader h;
  std::copy_n(p + header::kMagic, h.magic.size(), h.magic.begin());
  h.language = p[header::kLanguage];
  h.targets = p[header::kTargets];
  h.imageFormat = p[header::kImageFormat];
  h.startAddress = ReadU16(p + header::kStartAddress);
  h.imageLength = ReadU32(p + header::kImageLength);
  PackageSettings& s = h.settings;
  s.ChipType = p[header::kChipType];
  s.PrimaryVid = ReadU16(p + header::kPrimaryVid);
  s.PrimaryPid = ReadU16(p + header::kPrimaryPid);
  s.SecondaryVid = ReadU16(p + header::kSecondaryVid);
  s.SecondaryPid = ReadU16(p + header::kSecondaryPid);
  s.SetDescriptor = p[header::kSetDescriptor];
  s.SetIds = p[header::kSetIds];
  s.NewVid = ReadU16(p + header::kNewVid);
  s.NewPid = ReadU16(p + header::kNewPid);
  std::copy_n(p + header::kDescriptor, s.Descriptor.size(), s.Descriptor.begin());
  s.DescriptorLength = p[header::kDescriptorLength];
  return h;
}

std::array<std::uint8_t, kHeaderLength> EncodeHeader(const PackageHeader& h) {
  // Starts from zeros, so a byte that no field covers has a fixed value.
  std::array<std::uint8_t, kHeaderLength> bytes{};
  std::uint8_t* p = bytes.data();
  std::copy(h.magic.begin(), h.magic.end(), p + header::kMagic);
  p[header::kLanguage] = h.language;
  p[header::kTargets] = h.targets;
  p[header::kImageFormat] = h.imageFormat;
  WriteU16(p + header::kStartAddress, h.startAddress);
  WriteU32(p + header::kImageLength, h.imageLength);
  const PackageSettings& s = h.settings;
  p[header::kChipType] = s.ChipType;
  WriteU16(p + header::kPrimaryVid, s.PrimaryVid);
  WriteU16(p + header::kPrimaryPid, s.PrimaryPid);
  WriteU16(p + header::kSecondaryVid, s.SecondaryVid);
  WriteU16(p + header::kSecondaryPid, s.SecondaryPid);
  p[header::kSetDescriptor] = s.SetDescriptor;
  p[header::kSetIds] = s.SetIds;
  WriteU16(p + header::kNewVid, s.NewVid);
  WriteU16(p + header::kNewPid, s.NewPid);
  p[header::kDescriptorLength] = s.DescriptorLength;
  std::copy(s.Descriptor.begin(), s.Descriptor.end(), p + header::kDescriptor);
  return bytes;
}

bool HasPackageMagic(std::span<const std::uint8_t> bytes) {
  // The size test comes first because std::equal would read past the end of a shorter input.
  return bytes.size() >= kPackageMagic.size() &&
         std::equal(kPackageMagic.begin(), kPackageMagic.end(), bytes.begin());
}

std::span<const std::uint8_t> ImageDataOf(std::span<const std::uint8_t> package) {
  if (package.size() < kHeaderLength) return {};
  // Read straight from the bytes, without a magic check. A 100-byte package claiming 500 image
  // bytes yields the 39 that follow the header.
  const std::uint32_t length = ReadU32(package.data() + header::kImageLength);
  const std::size_t available = package.size() - kHeaderLength;
  return package.subspan(kHeaderLength, std::min<std::size_t>(length, available));
}

}  // namespace kez
