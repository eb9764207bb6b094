// Encodings of P-256 keys and signatures, and the one place that converts
// between the DER forms OpenSSL reads and writes and the raw forms CNG takes.
// Parsing only; strict DER, so both platforms accept exactly the same inputs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kez::crypto {

// The DER SubjectPublicKeyInfo of an uncompressed P-256 key is always these
// 26 bytes followed by 04 X Y.
inline constexpr std::size_t kP256SpkiLength = 91;

// The DER body of the first PEM block labelled `label` ("PUBLIC KEY") in
// `text`; nothing when there is none or its base64 is broken.
std::optional<std::vector<std::uint8_t>> PemBlock(std::string_view text, std::string_view label);

// X || Y (64 bytes) of a P-256 SubjectPublicKeyInfo; nothing for anything
// else (another curve or algorithm, a compressed point, trailing bytes).
std::optional<std::array<std::uint8_t, 64>> P256PointOf(std::span<const std::uint8_t> spki);

// r || s (32 bytes each, big-endian) of a DER ECDSA-Sig-Value; nothing when
// it is not strict DER or either integer is zero, negative or wider than
// 256 bits.
std::optional<std::array<std::uint8_t, 64>> RawSignatureOf(std::span<const std::uint8_t> der);

// Lowercase hex of bytes.
std::string HexOf(std::span<const std::uint8_t> bytes);

}  // namespace kez::crypto
