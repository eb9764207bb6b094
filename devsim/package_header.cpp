/*
 * Pulls the chip type and two USB identifier pairs out of a package file while reading no more of
 * it than the header. The bytes pass from the file through an eight-byte XOR mask derived from the
 * build's key, and the result has to begin with the package magic before a field is taken from it.
 * A step that fails fills `error` and ends the read with nullopt.
 */
#include "package_header.h"

#include <array>
#include <fstream>
#include <string_view>
#include <vector>

#include "package_state.h"  // header layout constants only

namespace devsim {

namespace {

// The descrambling XOR for byte n is KeyA[n%8] ^ ~0 ^ KeyB[n%8], with KeyA and
// KeyB summed from the four groups of the key.
std::array<std::uint8_t, 8> ScrambleMask(std::string_view key) {
  // Groups start five characters apart and four of each five are used, so the character between
  // two groups is skipped. The highest index is 3 * 5 + 3 = 18, so the key needs at least 19
  // characters.
  auto g = [&](int group, int i) {
    return static_cast<std::uint8_t>(key[static_cast<std::size_t>(group * 5 + i)]);
  };
  std::array<std::uint8_t, 8> mask{};
  for (int i = 0; i < 4; ++i) {
    // The casts keep each sum to eight bits. With '1', '2', '3', '4' at position i of the four
    // groups, a0 is 0x63 and b0 is 0x65, so mask[i] is ~0x06 = 0xF9.
    const auto a0 = static_cast<std::uint8_t>(g(0, i) + g(1, i));
    const auto a1 = static_cast<std::uint8_t>(g(2, i) + g(3, i));
    const auto b0 = static_cast<std::uint8_t>(g(0, i) + g(3, i));
    const auto b1 = static_cast<std::uint8_t>(g(1, i) + g(2, i));
    mask[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(~(a0 ^ b0));
    mask[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(~(a1 ^ b1));
  }
  return mask;
}

}  // namespace

std::optional<PackageIds> ReadPackageIds(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot open package " + file.string();
    return std::nullopt;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kez::kImageBufferSize) {
    error = "package " + file.string() + " is larger than 2,097,152 bytes";
    return std::nullopt;
  }
  std::vector<std::uint8_t> head(kez::kHeaderLength, 0);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // The buffer starts zero-filled, so without this count a truncated file would go on with zeros
  // in place of its missing bytes.
  if (in.gcount() != static_cast<std::streamsize>(head.size())) {
    error = "package " + file.string() + " is shorter than its header";
    return std::nullopt;
  }
  const auto mask = ScrambleMask(KEZ_PACKAGE_KEY);
  // The mask repeats from the first byte of the file: byte 10 takes mask[2].
  for (std::size_t n = 0; n < head.size(); ++n) head[n] ^= mask[n % 8];
  if (!std::equal(kez::kPackageMagic.begin(), kez::kPackageMagic.end(), head.begin())) {
    error = "package " + file.string() + " does not unscramble with this build's key (bad magic)";
    return std::nullopt;
  }
  PackageIds ids;
  ids.chipType = head[kez::header::kChipType];
  ids.primaryVid = kez::ReadU16(&head[kez::header::kPrimaryVid]);
  ids.primaryPid = kez::ReadU16(&head[kez::header::kPrimaryPid]);
  ids.secondaryVid = kez::ReadU16(&head[kez::header::kSecondaryVid]);
  ids.secondaryPid = kez::ReadU16(&head[kez::header::kSecondaryPid]);
  return ids;
}

}  // namespace devsim
