#include "unscramble.h"

#include <algorithm>
#include <cstring>

namespace kez {

std::string_view PackageKey() { return KEZ_PACKAGE_KEY; }

ScrambleKeys DeriveScrambleKeys(std::string_view key) {
  std::array<std::uint8_t, 256> buffer{};
  std::memcpy(buffer.data(), key.data(), std::min(key.size(), buffer.size()));
  // Groups at characters 0, 5, 10 and 15; the hyphens take no part.
  const std::uint8_t* g1 = buffer.data();
  const std::uint8_t* g2 = buffer.data() + 5;
  const std::uint8_t* g3 = buffer.data() + 10;
  const std::uint8_t* g4 = buffer.data() + 15;
  ScrambleKeys keys;
  for (int i = 0; i < 4; ++i) {
    keys.keyA[i] = static_cast<std::uint8_t>(g1[i] + g2[i]);
    keys.keyA[4 + i] = static_cast<std::uint8_t>(g3[i] + g4[i]);
    keys.keyB[i] = static_cast<std::uint8_t>(g1[i] + g4[i]);
    keys.keyB[4 + i] = static_cast<std::uint8_t>(g2[i] + g3[i]);
  }
  return keys;
}

void Unscramble(std::span<std::uint8_t> buffer, std::string_view key) {
  const ScrambleKeys keys = DeriveScrambleKeys(key);
  std::array<std::uint8_t, 8> combined{};
  for (int i = 0; i < 8; ++i)
    combined[i] = static_cast<std::uint8_t>(keys.keyA[i] ^ keys.keyB[i] ^ 0xFF);

  // Eight bytes at a time: the word's bytes sit in memory order, so key byte
  // n mod 8 meets buffer byte n on any byte order. Four words per step give
  // the compiler whole vector registers to work with: a 2 MiB pass then runs
  // at close to the speed of copying the buffer.
  std::uint64_t word;
  std::memcpy(&word, combined.data(), sizeof word);
  std::uint8_t* data = buffer.data();
  const std::size_t size = buffer.size();
  std::size_t n = 0;
  for (; n + 32 <= size; n += 32) {
    std::uint64_t chunk[4];
    std::memcpy(chunk, data + n, sizeof chunk);
    chunk[0] ^= word;
    chunk[1] ^= word;
    chunk[2] ^= word;
    chunk[3] ^= word;
    std::memcpy(data + n, chunk, sizeof chunk);
  }
  for (; n + 8 <= size; n += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + n, sizeof chunk);
    chunk ^= word;
    std::memcpy(data + n, &chunk, sizeof chunk);
  }
  for (; n < size; ++n) data[n] ^= combined[n % 8];
}

void Unscramble(std::span<std::uint8_t> buffer) { Unscramble(buffer, PackageKey()); }

}  // namespace kez
