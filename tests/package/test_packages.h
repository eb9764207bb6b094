// Building packages for the package tests: plain layouts, scrambled resources
// and a description with a distinct value in every field.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "package_description.h"
#include "packer.h"
#include "unscramble.h"

namespace kez {

// Settings that differ show field by field in a failed comparison.
inline void PrintTo(const PackageSettings& s, std::ostream* out) {
  *out << std::hex << "{chip " << int(s.ChipType) << ", primary " << s.PrimaryVid << ':'
       << s.PrimaryPid << ", secondary " << s.SecondaryVid << ':' << s.SecondaryPid
       << ", set descriptor " << int(s.SetDescriptor) << ", set ids " << int(s.SetIds) << ", new "
       << s.NewVid << ':' << s.NewPid << ", descriptor " << int(s.DescriptorLength) << " bytes:";
  for (std::uint8_t b : s.Descriptor) *out << ' ' << int(b);
  *out << std::dec << '}';
}

}  // namespace kez

namespace kez::test {

inline std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Every field distinct, so a field read from the wrong place shows.
inline PackageDescription DistinctDescription() {
  PackageDescription d;
  d.language = 1;
  d.targets = 0x0D;
  d.imageFormat = 1;
  d.startAddress = 0x1234;
  PackageSettings& s = d.settings;
  s.ChipType = 0x25;
  s.PrimaryVid = 0x4B45;
  s.PrimaryPid = 0x5A01;
  s.SecondaryVid = 0x4C46;
  s.SecondaryPid = 0x5B02;
  s.SetDescriptor = 1;
  s.SetIds = 2;
  s.NewVid = 0x6C63;
  s.NewPid = 0x7D74;
  s.DescriptorLength = 18;
  for (std::size_t i = 0; i < s.Descriptor.size(); ++i)
    s.Descriptor[i] = static_cast<std::uint8_t>(0xA0 + i);
  d.image = "image.bin";
  return d;
}

// A scrambled resource made from plain bytes (padded with zeros to 2 MiB).
inline std::vector<std::uint8_t> Scrambled(std::vector<std::uint8_t> plain) {
  plain.resize(kImageBufferSize, 0);
  Unscramble(plain);
  return plain;
}

}  // namespace kez::test
