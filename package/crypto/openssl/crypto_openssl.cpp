// The crypto seam over the system's OpenSSL 3.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto.h"
#include "key_formats.h"

namespace kez::crypto {
namespace {

// These deleters let every early return below release its OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Asks for the key type first, so RSA and other non-EC keys are turned away before the group name
// is read. The name compared is OpenSSL's own for the curve also called P-256.
bool IsP256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1)
    return false;
  return std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    std::abort();  // only an OpenSSL without SHA-256 gets here
  return digest;
}

Verdict VerifyP256Sha256(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) {
  // The same strict forms the CNG build accepts.
  if (!P256PointOf(spki)) return Verdict::BadKey;
  // Only whether the signature parses matters here. The raw r and s are dropped, because
  // EVP_DigestVerify below takes the DER form.
  if (!RawSignatureOf(signature)) return Verdict::Malformed;
  // d2i_PUBKEY moves this pointer past the bytes it consumed, so it must be a copy. Comparing it
  // with the end of `spki` then shows that the whole input was one key.
  const unsigned char* p = spki.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key || p != spki.data() + spki.size() || !IsP256(key.get())) return Verdict::BadKey;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return Verdict::BadKey;
  // The call gives 1 for a match, 0 for a mismatch and may give a negative value for other
  // failures; everything but 1 becomes BadSignature.
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                  message.size());
  return ok == 1 ? Verdict::Valid : Verdict::BadSignature;
}

bool CanSign() { return true; }

std::optional<Signed> SignP256Sha256(std::string_view privateKeyPem,
                                     std::span<const std::uint8_t> message, std::string& error) {
  // The BIO reads the caller's memory without copying it, so `privateKeyPem` must stay alive until
  // the key is parsed.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
  // An empty passphrase callback: an encrypted key fails instead of prompting.
  Pkey key(bio ? PEM_read_bio_PrivateKey(
                     bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
               : nullptr);
  if (!key) {
    error = "not a PEM private key (an unencrypted PKCS#8 or EC key)";
    return std::nullopt;
  }
  if (!IsP256(key.get())) {
    error = "the key is not an ECDSA P-256 (prime256v1) key";
    return std::nullopt;
  }
  Signed out;
  unsigned char* der = nullptr;
  // With a null `der`, i2d_PUBKEY allocates the buffer itself. It belongs to this function and
  // goes back through OPENSSL_free once copied.
  const int derLength = i2d_PUBKEY(key.get(), &der);
  if (derLength <= 0) {
    error = "the public half of the key cannot be encoded";
    return std::nullopt;
  }
  out.spki.assign(der, der + derLength);
  OPENSSL_free(der);
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest size a signature
  // can take; the second one signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    error = "signing failed";
    return std::nullopt;
  }
  out.signature.resize(length);
  if (EVP_DigestSign(ctx.get(), out.signature.data(), &length, message.data(), message.size()) !=
      1) {
    error = "signing failed";
    return std::nullopt;
  }
  // A DER signature varies in length with the leading bytes of r and s, so the buffer is cut to
  // what was really written.
  out.signature.resize(length);
  return out;
}

std::optional<KeyPair> GenerateP256Key(std::string& error) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    error = "the key could not be made";
    return std::nullopt;
  }
  // Writes one half of the key into a memory BIO. The BIO owns `data`, so the text is copied into
  // a string before the BIO is freed on return.
  const auto pem = [&](bool secret) -> std::optional<std::string> {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the private PEM is written unencrypted, which is the form
    // SignP256Sha256 can read.
    const int ok = !bio     ? 0
                   : secret ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0,
                                                       nullptr, nullptr)
                            : PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long length = ok == 1 ? BIO_get_mem_data(bio.get(), &data) : 0;
    if (length <= 0 || data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(length));
  };
  KeyPair out;
  const auto privatePem = pem(true);
  const auto publicPem = pem(false);
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key.get(), &der);
  // The three encodings are tried before any is checked, so `der` may already be allocated when a
  // PEM failed and must be freed here too.
  if (!privatePem || !publicPem || derLength <= 0) {
    if (der != nullptr) OPENSSL_free(der);
    error = "the key could not be encoded";
    return std::nullopt;
  }
  out.privatePem = *privatePem;
  out.publicPem = *publicPem;
  out.spki.assign(der, der + derLength);
  OPENSSL_free(der);
  return out;
}

}  // namespace kez::crypto
