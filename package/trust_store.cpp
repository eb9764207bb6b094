/*
 * Fills a TrustStore with public keys that may sign firmware bundles and with the oldest version
 * allowed per product. Keys come from PEM text through KeyFromPem, either compiled in or read from
 * a directory, and may carry a scope parsed by ParsePairList; a key whose scope does not parse is
 * left out rather than added unscoped. Outside Windows, the directory is reached and its files are
 * opened through descriptors whose owner and mode are checked. The store keeps the first copy of a
 * key and the highest floor of a product, so call order decides which scope and origin a repeated
 * key has.
 */
#include "trust_store.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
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

std::string PairText(const DevicePair& pair) {
  // At most 10 bytes are used: four digits, a colon, four digits and the terminating null.
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", pair.vid, pair.pid);
  return text;
}

std::optional<std::vector<DevicePair>> ParsePairList(std::string_view text, std::string& error) {
  std::vector<DevicePair> pairs;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '#') {
      // Stops on the line end, which the separator branch then skips; a comment on the last line
      // has none, and min turns npos into the end of the text.
      at = std::min(text.find('\n', at), text.size());
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      ++at;
      continue;
    }
    // A word also ends at '#', so "4b45:5a11#note" gives the pair and then a comment.
    std::size_t end = at;
    while (end < text.size() &&
           std::string_view(" \t\r\n,#").find(text[end]) == std::string_view::npos)
      ++end;
    const std::string_view word = text.substr(at, end - at);
    // Takes one to four digits, so the value always fits 16 bits: "5a11" goes 5, 90, 1441, 23057.
    // A second colon in a word fails here too, since it is no hex digit.
    const auto hex = [](std::string_view digits, std::uint16_t& out) {
      if (digits.empty() || digits.size() > 4) return false;
      unsigned value = 0;
      for (char d : digits) {
        const int n = d >= '0' && d <= '9'   ? d - '0'
                      : d >= 'a' && d <= 'f' ? d - 'a' + 10
                      : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                             : -1;
        if (n < 0) return false;
        value = value * 16 + static_cast<unsigned>(n);
      }
      out = static_cast<std::uint16_t>(value);
      return true;
    };
    const std::size_t colon = word.find(':');
    DevicePair pair;
    if (colon == std::string_view::npos || !hex(word.substr(0, colon), pair.vid) ||
        !hex(word.substr(colon + 1), pair.pid)) {
      error =
          "\"" + std::string(word.substr(0, 32)) + "\" is not an identifier pair VID:PID in hex";
      return std::nullopt;
    }
    // Checked before adding, so 64 pairs pass and a 65th refuses the whole list.
    if (pairs.size() >= 64) {
      error = "more than 64 identifier pairs";
      return std::nullopt;
    }
    pairs.push_back(pair);
    at = end;
  }
  if (pairs.empty()) {
    error = "no identifier pair (VID:PID in hex)";
    return std::nullopt;
  }
  return pairs;
}

// An unset scope permits every pair, while a set one permits only exact matches. The result keeps
// the order and any repeats of `devices`.
std::vector<DevicePair> OutsideScope(const TrustedKey& key,
                                     const std::vector<DevicePair>& devices) {
  std::vector<DevicePair> outside;
  if (!key.scope) return outside;
  for (const DevicePair& d : devices)
    if (std::find(key.scope->begin(), key.scope->end(), d) == key.scope->end())
      outside.push_back(d);
  return outside;
}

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
  // The id is taken over the decoded DER, so the same key wrapped differently in PEM text gets the
  // same id and Add sees the duplicate.
  key.id = crypto::Sha256(key.spki);
  key.origin = std::move(origin);
  return key;
}

void TrustStore::Add(TrustedKey key) {
  // The first copy of a key wins; a later one is dropped along with its scope and origin. Growing
  // the vector can move its elements, so a pointer from Find must not be kept across an Add.
  if (Find(key.id) == nullptr) keys_.push_back(std::move(key));
}

const TrustedKey* TrustStore::Find(const KeyId& id) const {
  const auto it =
      std::find_if(keys_.begin(), keys_.end(), [&](const TrustedKey& k) { return k.id == id; });
  return it == keys_.end() ? nullptr : &*it;
}

// A floor only rises: after 2.1.0, setting 2.0.0 changes nothing and setting 2.2.0 replaces it.
void TrustStore::SetFloor(const std::string& product, FirmwareVersion version) {
  const auto it = floors_.find(product);
  if (it == floors_.end()) {
    floors_.emplace(product, std::move(version));
  } else if (it->second < version) {
    it->second = std::move(version);
  }
}

std::optional<FirmwareVersion> TrustStore::Floor(const std::string& product) const {
  const auto it = floors_.find(product);
  if (it == floors_.end()) return std::nullopt;
  return it->second;
}

void AddBuiltInKeys(TrustStore& store, std::span<const BuiltInKey> keys, const Warn& warn) {
  for (const BuiltInKey& built : keys) {
    std::string error;
    auto key = KeyFromPem(built.pem, "built in", error);
    if (key && built.scope != nullptr) {
      key->scope = ParsePairList(built.scope, error);
      // An unset scope would mean any pair, so a failed parse has to discard the key itself;
      // `error` then holds the parser's reason for the warning below.
      if (!key->scope) key.reset();
    }
    if (key) {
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

// Bounds what readFile allocates and reads for one key, scope or floors file.
constexpr std::size_t kMaxKeyFileLength = 16384;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Swapping hands the old descriptor to `other`, whose destructor closes it. In the directory
  // walk this closes each parent once its child has been opened.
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
  // Root's entries pass whatever `owner` is, so a test running as an ordinary user can still walk
  // down from "/".
  if (st.st_uid != 0 && st.st_uid != owner) return "not owned by root";
  // With mode 1777 and root as owner, a directory passes on the way down but is refused as the key
  // directory itself, where `above` is false.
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
  // Each round checks the directory already held and then opens the next part relative to it. For
  // /etc/keys the loop checks "/" and "etc"; "keys" is checked after the loop, under the stricter
  // rule.
  for (const auto& part : dir.relative_path()) {
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    if (const std::string why = Unsafe(st, owner, /*above=*/true); !why.empty())
      return refuse(walked.string(), why);
    // A trailing slash in the path yields an empty last part.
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

  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets a
  // duplicate; `fd` must stay open for the openat calls in readFile.
  const int listFd = ::dup(fd.get());
  DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return refuse(name, "unreadable");
  }
  std::vector<std::string> files;
  bool hasFloors = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string file = entry->d_name;
    if (file.size() > 4 && file[0] != '.' && file.ends_with(".pem")) files.push_back(file);
    if (file == "floors.json") hasFloors = true;
  }
  ::closedir(listing);
  // readdir gives no fixed order. Sorting makes it predictable which file supplies the origin and
  // scope when two hold the same key.
  std::sort(files.begin(), files.end());

  // The text of one file of the directory, or why it may not be believed.
  const auto readFile = [&](const std::string& file, std::string& text) -> std::string {
    // O_NONBLOCK keeps the open from hanging on a FIFO before the regular-file check can refuse
    // it, and O_NOCTTY keeps a terminal from becoming the controlling one.
    Fd fileFd(::openat(fd.get(), file.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat fst {};
    // The scope handling below compares against this exact text, so the two must change together.
    if (fileFd.get() < 0 && errno == ENOENT) return "missing";
    if (fileFd.get() < 0 || ::fstat(fileFd.get(), &fst) != 0 || !S_ISREG(fst.st_mode))
      return "not a regular file";
    if (const std::string why = Unsafe(fst, owner); !why.empty()) return "the file is " + why;
    text.assign(std::min<std::size_t>(static_cast<std::size_t>(fst.st_size), kMaxKeyFileLength),
                '\0');
    const ssize_t got = ::read(fileFd.get(), text.data(), text.size());
    // A failed read leaves the text empty, which ParsePairList and the JSON check both refuse.
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return "";
  };

  for (const std::string& file : files) {
    const std::string path = (dir / file).string();
    std::string text;
    if (const std::string why = readFile(file, text); !why.empty()) {
      warn("refusing the trusted key " + path + ": " + why);
      continue;
    }
    std::string error;
    auto trusted = KeyFromPem(text, path, error);
    if (!trusted) {
      warn("refusing the trusted key " + path + ": " + error);
      continue;
    }
    // A scope that cannot be believed must not leave the key unscoped.
    const std::string scopeFile = file.substr(0, file.size() - 4) + ".scope";
    std::string scopeText;
    const std::string why = readFile(scopeFile, scopeText);
    if (why.empty()) {
      // A scope file that is empty or holds only comments has no pair, so it refuses the key; only
      // a missing file leaves the key unscoped.
      trusted->scope = ParsePairList(scopeText, error);
      if (!trusted->scope) {
        warn("refusing the trusted key " + path + ": its scope " + (dir / scopeFile).string() +
             ": " + error);
        continue;
      }
    } else if (why != "missing") {
      warn("refusing the trusted key " + path + ": its scope " + (dir / scopeFile).string() + ": " +
           why);
      continue;
    }
    store.Add(std::move(*trusted));
  }

  if (hasFloors) {
    const std::string path = (dir / "floors.json").string();
    std::string text;
    // Refusing the floors here or below leaves the keys added above in the store.
    if (const std::string why = readFile("floors.json", text); !why.empty())
      return warn("refusing the floors " + path + ": " + why);
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so is refused by the next check.
    const auto floors = nlohmann::json::parse(text, nullptr, false);
    if (!floors.is_object())
      return warn("refusing the floors " + path +
                  ": not a JSON object of product texts and versions");
    // All entries are checked before the first is stored, so one bad version leaves none of the
    // file's floors applied.
    for (const auto& [product, version] : floors.items()) {
      const auto parsed =
          version.is_string() ? FirmwareVersion::Parse(version.get<std::string>()) : std::nullopt;
      if (!parsed)
        return warn("refusing the floors " + path + ": the floor of \"" + product +
                    "\" is not a version of dotted numbers (\"2.1.0\")");
    }
    // Each value parsed in the loop above, so the dereferenced optional holds a version.
    for (const auto& [product, version] : floors.items())
      store.SetFloor(product, *FirmwareVersion::Parse(version.get<std::string>()));
  }
}

#endif

}  // namespace kez
