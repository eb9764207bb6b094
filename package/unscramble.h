// The scrambling of the package resources. The transform is its own inverse:
// the packer applies it to a plain package, the loaders apply it again.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kez {

// The build's key (KEZ_PACKAGE_KEY), XXXX-XXXX-XXXX-XXXX.
std::string_view PackageKey();

struct ScrambleKeys {
  std::array<std::uint8_t, 8> keyA{};
  std::array<std::uint8_t, 8> keyB{};
};

// KeyA and KeyB from the four groups of a key laid into a 256-byte zeroed
// buffer (a short key reads as zeros past its end).
ScrambleKeys DeriveScrambleKeys(std::string_view key);

// Three passes over the buffer, key position = offset mod 8 from its first
// byte: XOR KeyA, complement, XOR KeyB. Done here as one XOR with
// KeyA ^ KeyB ^ 0xFF, which gives the same bytes.
void Unscramble(std::span<std::uint8_t> buffer, std::string_view key);
// With the build's key. The loaders and the packer run it over all
// 2,097,152 bytes, whatever the resource's length.
void Unscramble(std::span<std::uint8_t> buffer);

}  // namespace kez
