// The few cryptographic operations firmware bundles need: SHA-256 and
// ECDSA P-256 with SHA-256. One implementation per platform, chosen by the
// build: the system's OpenSSL 3 (openssl/) or Windows' CNG (cng/). Nothing
// here computes a primitive itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kez::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> data);

enum class Verdict {
  Valid,
  BadSignature,  // well formed, but not made by this key over these bytes
  Malformed,     // the signature is not a DER ECDSA-Sig-Value of two P-256 integers
  BadKey,        // not an uncompressed P-256 public key (DER SubjectPublicKeyInfo)
};

// Whether `signature` (DER, as `openssl dgst -sha256 -sign` writes it) is an
// ECDSA P-256 signature of SHA-256(`message`) under the public key `spki`
// (DER SubjectPublicKeyInfo).
Verdict VerifyP256Sha256(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature);

// Whether this build can sign (the OpenSSL one can; the CNG one only verifies).
bool CanSign();

struct Signed {
  std::vector<std::uint8_t> signature;  // DER
  std::vector<std::uint8_t> spki;       // the signer's public key, DER SubjectPublicKeyInfo
};

// Signs SHA-256(`message`) with the P-256 private key in `privateKeyPem`
// (PKCS#8 or SEC1 PEM). Nothing, with `error` set, for any other key or in a
// build that cannot sign.
std::optional<Signed> SignP256Sha256(std::string_view privateKeyPem,
                                     std::span<const std::uint8_t> message, std::string& error);

struct KeyPair {
  std::string privatePem;          // unencrypted PKCS#8 ("-----BEGIN PRIVATE KEY-----")
  std::string publicPem;           // SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----")
  std::vector<std::uint8_t> spki;  // the public key, DER SubjectPublicKeyInfo
};

// A fresh P-256 key pair from the system's random source. Nothing, with
// `error` set, in a build that cannot sign.
std::optional<KeyPair> GenerateP256Key(std::string& error);

}  // namespace kez::crypto
