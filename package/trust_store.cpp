#include "trust_store.h"

#include <algorithm>
#include <utility>

#include "crypto.h"
#include "key_formats.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kez {

std::optional<TrustedKey> KeyFromPem(std::string_view pem, std::string origin, std::string& error) {
  const auto der = crypto::PemBlock(pem, "PUBLIC KEY");
  if (!der) {
    error = "no \"-----BEGIN PUBLIC KEY-----\" block";
    return std::nullopt;
  }
  if (!crypto::P256PointOf(*der)) {
    error = "not an ECDSA P-256 (prime256v1) public key";
    return std::nullopt;
  }
  TrustedKey key;
  key.spki = *der;
  key.id = crypto::Sha256(key.spki);
  key.origin = std::move(origin);
  return key;
}

void TrustStore::Add(TrustedKey key) {
  if (Find(key.id) == nullptr) keys_.push_back(std::move(key));
}

const TrustedKey* TrustStore::Find(const KeyId& id) const {
  const auto it =
      std::find_if(keys_.begin(), keys_.end(), [&](const TrustedKey& k) { return k.id == id; });
  return it == keys_.end() ? nullptr : &*it;
}

void AddBuiltInKeys(TrustStore& store, std::span<const char* const> pems, const Warn& warn) {
  for (const char* pem : pems) {
    std::string error;
    if (auto key = KeyFromPem(pem, "built in", error)) {
      store.Add(std::move(*key));
    } else {
      warn("a built-in trusted key is unusable: " + error);
    }
  }
}

#ifdef _WIN32

void AddDirectoryKeys(TrustStore&, const std::filesystem::path&, unsigned, const Warn&) {}

#else

namespace {

constexpr std::size_t kMaxKeyFileLength = 16384;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Why a file or directory may not hold trusted keys, or "" when it may. A
// directory above the keys may be a root-owned sticky one such as /tmp:
// others may add their own entries there but cannot move or replace the next
// one on the path, which is checked in turn.
std::string Unsafe(const struct stat& st, unsigned owner, bool above = false) {
  if (st.st_uid != 0 && st.st_uid != owner) return "not owned by root";
  const bool stickyRoot = above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !stickyRoot) return "writable by group or others";
  return "";
}

}  // namespace

void AddDirectoryKeys(TrustStore& store, const std::filesystem::path& dir, unsigned owner,
                      const Warn& warn) {
  const std::string name = dir.string();
  const auto refuse = [&](const std::string& what, const std::string& why) {
    warn("refusing the trusted keys in " + name + ": " + what + " is " + why);
  };
  if (!dir.is_absolute()) {
    refuse(name, "not an absolute path");
    return;
  }
  // Walked one component at a time on descriptors, never following a link,
  // so what is checked is what is read.
  Fd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::filesystem::path walked = "/";
  for (const auto& part : dir.relative_path()) {
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    if (const std::string why = Unsafe(st, owner, /*above=*/true); !why.empty())
      return refuse(walked.string(), why);
    if (part.empty() || part == ".") continue;
    walked /= part;
    Fd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT) return;  // no trust directory: only the built-in keys
      if (errno == ELOOP || errno == ENOTDIR)
        return refuse(walked.string(), "a link or not a directory");
      return refuse(walked.string(), std::string("unreadable (") + std::strerror(errno) + ")");
    }
    fd = std::move(next);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  if (const std::string why = Unsafe(st, owner); !why.empty()) return refuse(name, why);

  const int listFd = ::dup(fd.get());
  DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return refuse(name, "unreadable");
  }
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string file = entry->d_name;
    if (file.size() > 4 && file[0] != '.' && file.ends_with(".pem")) files.push_back(file);
  }
  ::closedir(listing);
  std::sort(files.begin(), files.end());

  for (const std::string& file : files) {
    const std::string path = (dir / file).string();
    Fd key(::openat(fd.get(), file.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat fst {};
    if (key.get() < 0 || ::fstat(key.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
      warn("refusing the trusted key " + path + ": not a regular file");
      continue;
    }
    if (const std::string why = Unsafe(fst, owner); !why.empty()) {
      warn("refusing the trusted key " + path + ": the file is " + why);
      continue;
    }
    std::string text(
        std::min<std::size_t>(static_cast<std::size_t>(fst.st_size), kMaxKeyFileLength), '\0');
    const ssize_t got = ::read(key.get(), text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    std::string error;
    if (auto trusted = KeyFromPem(text, path, error)) {
      store.Add(std::move(*trusted));
    } else {
      warn("refusing the trusted key " + path + ": " + error);
    }
  }
}

#endif

}  // namespace kez
