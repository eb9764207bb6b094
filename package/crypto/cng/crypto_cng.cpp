// The crypto seam over Windows' CNG (bcrypt.dll). CNG takes a P-256 key as
// a BCRYPT_ECCPUBLIC_BLOB and a signature as raw r || s; key_formats.h
// turns the DER forms into those.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "crypto.h"
#include "key_formats.h"

namespace kez::crypto {
namespace {

// bcrypt is not a known DLL: linked at load time, a copy planted beside the
// program (the application folder comes before System32) would be loaded in
// its place. It is loaded from System32 alone, at first use, and never
// unloaded.
struct Cng {
  decltype(&::BCryptOpenAlgorithmProvider) OpenAlgorithmProvider;
  decltype(&::BCryptCloseAlgorithmProvider) CloseAlgorithmProvider;
  decltype(&::BCryptCreateHash) CreateHash;
  decltype(&::BCryptHashData) HashData;
  decltype(&::BCryptFinishHash) FinishHash;
  decltype(&::BCryptDestroyHash) DestroyHash;
  decltype(&::BCryptImportKeyPair) ImportKeyPair;
  decltype(&::BCryptVerifySignature) VerifySignature;
  decltype(&::BCryptDestroyKey) DestroyKey;
};

template <typename F>
F Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// All of CNG's functions, or nothing when System32 has no bcrypt.dll with them.
const Cng* LoadedCng() {
  static const std::optional<Cng> cng = []() -> std::optional<Cng> {
    const HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return std::nullopt;
    Cng c{};
#define KEZ_RESOLVE(fn) c.fn = Resolve<decltype(c.fn)>(module, "BCrypt" #fn)
    KEZ_RESOLVE(OpenAlgorithmProvider);
    KEZ_RESOLVE(CloseAlgorithmProvider);
    KEZ_RESOLVE(CreateHash);
    KEZ_RESOLVE(HashData);
    KEZ_RESOLVE(FinishHash);
    KEZ_RESOLVE(DestroyHash);
    KEZ_RESOLVE(ImportKeyPair);
    KEZ_RESOLVE(VerifySignature);
    KEZ_RESOLVE(DestroyKey);
#undef KEZ_RESOLVE
    if (!c.OpenAlgorithmProvider || !c.CloseAlgorithmProvider || !c.CreateHash || !c.HashData ||
        !c.FinishHash || !c.DestroyHash || !c.ImportKeyPair || !c.VerifySignature || !c.DestroyKey)
      return std::nullopt;
    return c;
  }();
  return cng ? &*cng : nullptr;
}

class Algorithm {
 public:
  explicit Algorithm(LPCWSTR id) : cng_(LoadedCng()) {
    if (cng_ == nullptr || !BCRYPT_SUCCESS(cng_->OpenAlgorithmProvider(&handle_, id, nullptr, 0)))
      handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_) cng_->CloseAlgorithmProvider(handle_, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }
  // Set whenever get() is.
  const Cng& cng() const { return *cng_; }

 private:
  const Cng* cng_;
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  Algorithm alg(BCRYPT_SHA256_ALGORITHM);
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = alg.get() != nullptr &&
            BCRYPT_SUCCESS(alg.cng().CreateHash(alg.get(), &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most 4 GiB at a time.
  for (std::size_t at = 0; ok && at < data.size();) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
    ok = BCRYPT_SUCCESS(alg.cng().HashData(hash, const_cast<PUCHAR>(data.data() + at), chunk, 0));
    at += chunk;
  }
  ok = ok && BCRYPT_SUCCESS(alg.cng().FinishHash(hash, digest.data(), digest.size(), 0));
  if (hash) alg.cng().DestroyHash(hash);
  if (!ok) std::abort();  // only a system without CNG's SHA-256 gets here
  return digest;
}

Verdict VerifyP256Sha256(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) {
  const auto point = P256PointOf(spki);
  if (!point) return Verdict::BadKey;
  auto raw = RawSignatureOf(signature);
  if (!raw) return Verdict::Malformed;

  std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + point->size());
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, point->data(), point->size());

  Algorithm alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!alg.get()) return Verdict::BadKey;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!BCRYPT_SUCCESS(alg.cng().ImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                              blob.data(), static_cast<ULONG>(blob.size()), 0)))
    return Verdict::BadKey;
  Sha256Digest digest = Sha256(message);
  const NTSTATUS status = alg.cng().VerifySignature(key, nullptr, digest.data(), digest.size(),
                                                    raw->data(), raw->size(), 0);
  alg.cng().DestroyKey(key);
  return BCRYPT_SUCCESS(status) ? Verdict::Valid : Verdict::BadSignature;
}

bool CanSign() { return false; }

std::optional<Signed> SignP256Sha256(std::string_view, std::span<const std::uint8_t>,
                                     std::string& error) {
  error =
      "this build only verifies signatures; sign with openssl (see docs/vendor.md) or the Linux "
      "kez-pack";
  return std::nullopt;
}

std::optional<KeyPair> GenerateP256Key(std::string& error) {
  error =
      "this build only verifies signatures; make keys with kez-pack keygen on Linux or with "
      "openssl (see docs/vendor.md)";
  return std::nullopt;
}

}  // namespace kez::crypto
