// The public keys firmware bundles may be signed with: the ones compiled
// into the program and the ones in the system's trust directory, which only
// root may write. Nothing in a user's environment adds to them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

// SHA-256 of the key's DER SubjectPublicKeyInfo
// (`openssl pkey -pubin -in KEY.pub -outform DER | sha256sum`).
using KeyId = std::array<std::uint8_t, 32>;

struct TrustedKey {
  std::vector<std::uint8_t> spki;  // DER SubjectPublicKeyInfo of a P-256 key
  KeyId id{};
  std::string origin;  // "built in" or the file it was read from
};

// A P-256 public key from PEM text ("-----BEGIN PUBLIC KEY-----"); nothing,
// with `error` set, for anything else.
std::optional<TrustedKey> KeyFromPem(std::string_view pem, std::string origin, std::string& error);

class TrustStore {
 public:
  void Add(TrustedKey key);
  const TrustedKey* Find(const KeyId& id) const;
  const std::vector<TrustedKey>& Keys() const { return keys_; }

 private:
  std::vector<TrustedKey> keys_;
};

using Warn = std::function<void(const std::string&)>;

// Adds the compiled-in keys (PEM texts); a text that is not a P-256 key is
// warned about and skipped.
void AddBuiltInKeys(TrustStore& store, std::span<const char* const> pems, const Warn& warn);

// Adds the *.pem files of `dir`. Refuses (with a warning, adding nothing)
// a directory, or any directory above it, that is a link, not owned by
// `owner` or writable by group or others; refuses each file likewise. A
// missing directory adds nothing and says nothing. The program passes root
// (0); tests pass themselves. Does nothing on Windows.
void AddDirectoryKeys(TrustStore& store, const std::filesystem::path& dir, unsigned owner,
                      const Warn& warn);

}  // namespace kez
