// Signed bundles and the key and signature encodings behind them, where the
// bytes come from whoever handed over the file. Byte 0 chooses the reader;
// the rest is its input:
//   0  a whole bundle file, checked against a trust store holding the test
//      vector's key (the seed is a bundle that verifies);
//   1  a manifest and resource bytes (a 2-byte little-endian manifest length,
//      the manifest, then everything after it), made into a bundle signed
//      here, so that the reader gets past the signature to the manifest and
//      the resources;
//   2  manifest bytes alone;
//   3  PEM text of a public key;
//   4  DER bytes, as a signature and as a public key.
//
// What must hold beyond "no crash":
//  - the bundle reader throws nothing but BundleError, and what it accepts
//    is what its manifest says: each resource with its length and SHA-256,
//    nothing more;
//  - a signed bundle is accepted exactly when its manifest parses and its
//    resources fill the rest of the file with the listed hashes;
//  - an accepted manifest holds no NUL and no byte order mark, and reads
//    back the same after the packer writes it again;
//  - a PEM key that is accepted is an uncompressed P-256 point whose id is
//    its DER's SHA-256;
//  - strict DER has one encoding: a signature that converts to r || s is
//    exactly the encoding of that r || s, and the verifier calls malformed
//    exactly what does not convert.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle.h"
#include "crypto.h"
#include "fuzz_check.h"
#include "key_formats.h"
#include "trust_store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The test vector of tests/package/bundle_test.cpp (public key only).
constexpr const char* kVectorPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+G26Lb77lfS7rn1yYrir8DBmoq/Z\n"
    "pFGVzAt7GI0n2bI/WKNZGCTo0frwz3b+Ho0kaaqFNu9VuNSxBkJObqZouQ==\n"
    "-----END PUBLIC KEY-----\n";

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct Keys {
  kez::TrustStore vector;                  // the test vector's key
  kez::TrustStore signer;                  // the key made for this run
  Pkey signerKey{nullptr, EVP_PKEY_free};  // its private half
  Bytes signerSpki;
};

// DER ECDSA signature of SHA-256(`message`), straight from the key object:
// decoding a PEM key for every input would cost more than the reader does.
Bytes Sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  KEZ_FUZZ_CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1);
  std::size_t length = 0;
  KEZ_FUZZ_CHECK(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) == 1);
  Bytes signature(length);
  KEZ_FUZZ_CHECK(
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) == 1);
  signature.resize(length);
  return signature;
}

const Keys& TheKeys() {
  static const Keys keys = [] {
    Keys k;
    std::string error;
    auto vector = kez::KeyFromPem(kVectorPublicKey, "test vector", error);
    KEZ_FUZZ_CHECK(vector.has_value());
    k.vector.Add(*vector);
    // A key of this run only, so no private key lives in the tree.
    k.signerKey.reset(EVP_EC_gen("P-256"));
    KEZ_FUZZ_CHECK(k.signerKey != nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(k.signerKey.get(), &der);
    KEZ_FUZZ_CHECK(length > 0);
    k.signerSpki.assign(der, der + length);
    OPENSSL_free(der);
    kez::TrustedKey signer;
    signer.spki = k.signerSpki;
    signer.id = kez::crypto::Sha256(k.signerSpki);
    signer.origin = "fuzz";
    k.signer.Add(signer);
    return k;
  }();
  return keys;
}

// Whatever the reader accepted is exactly what its manifest lists.
void CheckAccepted(const kez::VerifiedBundle& b) {
  KEZ_FUZZ_CHECK(b.resources.size() == b.manifest.resources.size());
  for (const kez::ManifestEntry& e : b.manifest.resources) {
    const auto it = b.resources.find(e.id);
    KEZ_FUZZ_CHECK(it != b.resources.end());
    KEZ_FUZZ_CHECK(it->second.size() == e.length);
    KEZ_FUZZ_CHECK(kez::crypto::Sha256(it->second) == e.sha256);
  }
}

void WholeBundle(std::span<const std::uint8_t> file) {
  try {
    CheckAccepted(kez::VerifyBundle(file, TheKeys().vector));
  } catch (const kez::BundleError&) {
  }
}

std::optional<kez::Manifest> Parsed(std::span<const std::uint8_t> bytes) {
  try {
    return kez::ParseManifest(bytes);
  } catch (const kez::BundleError&) {
    return std::nullopt;
  }
}

void SignedBundle(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  const std::size_t length = std::min<std::size_t>(input[0] | input[1] << 8, input.size() - 2);
  const auto manifest = input.subspan(2, length);
  const auto rest = input.subspan(2 + length);
  if (manifest.empty()) return;
  const Keys& keys = TheKeys();
  const kez::KeyId id = kez::crypto::Sha256(keys.signerSpki);
  const Bytes file = kez::EncodeBundle(manifest, id, Sign(keys.signerKey.get(), manifest), {rest});

  // What the reader must decide, worked out apart from it.
  bool expected = manifest.size() <= kez::kMaxManifestLength;
  const auto m = expected ? Parsed(manifest) : std::nullopt;
  expected = expected && m.has_value();
  if (expected) {
    std::size_t at = 0;
    for (const kez::ManifestEntry& e : m->resources) {
      if (rest.size() - at < e.length ||
          kez::crypto::Sha256(rest.subspan(at, e.length)) != e.sha256) {
        expected = false;
        break;
      }
      at += e.length;
    }
    expected = expected && at == rest.size();
  }
  bool accepted = false;
  try {
    const kez::VerifiedBundle b = kez::VerifyBundle(file, keys.signer);
    CheckAccepted(b);
    accepted = true;
  } catch (const kez::BundleError&) {
  }
  KEZ_FUZZ_CHECK(accepted == expected);
}

void ManifestAlone(std::span<const std::uint8_t> bytes) {
  const auto m = Parsed(bytes);
  if (!m) return;
  KEZ_FUZZ_CHECK(std::find(bytes.begin(), bytes.end(), 0) == bytes.end());
  KEZ_FUZZ_CHECK(!(bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF));
  const auto again = Parsed(kez::EncodeManifest(*m));
  KEZ_FUZZ_CHECK(again.has_value());
  KEZ_FUZZ_CHECK(again->product == m->product && again->release == m->release);
  KEZ_FUZZ_CHECK(again->devices == m->devices);
  KEZ_FUZZ_CHECK(again->resources.size() == m->resources.size());
  for (std::size_t i = 0; i < m->resources.size(); ++i) {
    KEZ_FUZZ_CHECK(again->resources[i].id == m->resources[i].id);
    KEZ_FUZZ_CHECK(again->resources[i].length == m->resources[i].length);
    KEZ_FUZZ_CHECK(again->resources[i].sha256 == m->resources[i].sha256);
  }
}

void Pem(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto block = kez::crypto::PemBlock(text, "PUBLIC KEY");
  std::string error;
  const auto key = kez::KeyFromPem(text, "fuzz", error);
  if (!key) return;
  KEZ_FUZZ_CHECK(block.has_value() && *block == key->spki);
  KEZ_FUZZ_CHECK(key->spki.size() == kez::crypto::kP256SpkiLength);
  KEZ_FUZZ_CHECK(kez::crypto::P256PointOf(key->spki).has_value());
  KEZ_FUZZ_CHECK(key->id == kez::crypto::Sha256(key->spki));
}

// The one strict DER encoding of an r || s pair.
Bytes DerOf(const std::array<std::uint8_t, 64>& raw) {
  Bytes body;
  for (int half = 0; half < 2; ++half) {
    const auto* p = raw.data() + 32 * half;
    std::size_t skip = 0;
    while (skip < 31 && p[skip] == 0) ++skip;
    Bytes integer(p + skip, p + 32);
    if (integer[0] & 0x80) integer.insert(integer.begin(), 0x00);
    body.push_back(0x02);
    body.push_back(static_cast<std::uint8_t>(integer.size()));
    body.insert(body.end(), integer.begin(), integer.end());
  }
  Bytes der{0x30, static_cast<std::uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

void Der(std::span<const std::uint8_t> bytes) {
  const auto raw = kez::crypto::RawSignatureOf(bytes);
  if (raw) KEZ_FUZZ_CHECK(DerOf(*raw) == Bytes(bytes.begin(), bytes.end()));
  const Bytes message{'m'};
  const auto verdict = kez::crypto::VerifyP256Sha256(TheKeys().signerSpki, message, bytes);
  KEZ_FUZZ_CHECK((verdict == kez::crypto::Verdict::Malformed) == !raw.has_value());
  const auto point = kez::crypto::P256PointOf(bytes);
  if (point) {
    KEZ_FUZZ_CHECK(bytes.size() == kez::crypto::kP256SpkiLength);
    KEZ_FUZZ_CHECK(std::equal(point->begin(), point->end(), bytes.end() - 64));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: WholeBundle(input); break;
    case 1: SignedBundle(input); break;
    case 2: ManifestAlone(input); break;
    case 3: Pem(input); break;
    default: Der(input); break;
  }
  return 0;
}
