#include "bundle.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "key_formats.h"
#include "package_header.h"
#include "package_state.h"
#include "resources.h"
#include "unscramble.h"

namespace kez {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kBundleHeaderLength = 16;  // magic, format version, manifest length
constexpr std::size_t kMaxSignatureLength = 72;

std::uint32_t U32At(std::span<const std::uint8_t> b, std::size_t at) {
  return ReadU32(b.data() + at);
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string Where(const std::string& field) { return "manifest field \"" + field + "\": "; }

const Json& Field(const Json& object, const char* key, const std::string& path) {
  const auto it = object.find(key);
  if (it == object.end()) throw BundleError(Where(path + key) + "missing");
  return *it;
}

void OnlyKeys(const Json& object, std::initializer_list<const char*> keys,
              const std::string& path) {
  if (!object.is_object())
    throw BundleError(Where(path.empty() ? "(top)" : path) + "not an object");
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) ==
        keys.end())
      throw BundleError(Where(path + key) + "unknown key");
  }
}

std::uint64_t Number(const Json& value, std::uint64_t max, const std::string& path) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
    throw BundleError(Where(path) + "not a whole number 0.." + std::to_string(max));
  return value.get<std::uint64_t>();
}

std::string Text(const Json& value, const std::string& path) {
  if (!value.is_string()) throw BundleError(Where(path) + "not a string");
  const std::string text = value.get<std::string>();
  if (text.empty() || text.size() > kMaxBundleTextLength)
    throw BundleError(Where(path) + "must be 1 to " + std::to_string(kMaxBundleTextLength) +
                      " bytes");
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    throw BundleError(Where(path) + "holds control characters");
  return text;
}

crypto::Sha256Digest DigestFromHex(const Json& value, const std::string& path) {
  crypto::Sha256Digest digest{};
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  const auto nibble = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  bool ok = text.size() == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) throw BundleError(Where(path) + "not 64 lowercase hex digits");
  return digest;
}

// The signed bytes have one reading only. A JSON reader stops at a NUL and
// skips a byte order mark, so bytes there could be signed but never read.
void CheckManifestBytes(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  if (bytes.size() >= 3 && std::equal(std::begin(kBom), std::end(kBom), bytes.begin()))
    throw BundleError("the manifest begins with a byte order mark");
  if (const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0}); nul != bytes.end())
    throw BundleError("the manifest holds a NUL byte at offset " +
                      std::to_string(nul - bytes.begin()));
}

// After the manifest's object only its line end may follow.
void CheckNothingTrails(std::span<const std::uint8_t> bytes) {
  std::size_t end = bytes.size();
  if (end > 0 && bytes[end - 1] == '\n') --end;
  if (end > 0 && bytes[end - 1] == '\r') --end;
  std::size_t close = end;
  while (close > 0 && bytes[close - 1] != '}') --close;
  if (close != end)
    throw BundleError(std::to_string(bytes.size() - close) +
                      " bytes follow the manifest's closing brace");
}

}  // namespace

bool LooksLikeBundle(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kBundleMagic.size() &&
         std::equal(kBundleMagic.begin(), kBundleMagic.end(), bytes.begin());
}

std::vector<std::uint8_t> EncodeManifest(const Manifest& m) {
  Json j;
  j["format"] = m.format;
  j["product"] = m.product;
  j["release"] = m.release;
  if (m.format >= 2) j["version"] = m.version;
  j["devices"] = Json::array();
  for (const DevicePair& d : m.devices) j["devices"].push_back({{"vid", d.vid}, {"pid", d.pid}});
  j["resources"] = Json::array();
  for (const ManifestEntry& r : m.resources)
    j["resources"].push_back(
        {{"id", r.id}, {"length", r.length}, {"sha256", crypto::HexOf(r.sha256)}});
  const std::string text = j.dump(2) + "\n";
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Manifest ParseManifest(std::span<const std::uint8_t> bytes) {
  // One parser reads the bytes the signature covers; a repeated key would
  // still let two readers see two manifests, so it is refused.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  const auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      seen.resize(static_cast<std::size_t>(depth) + 1);
      seen[static_cast<std::size_t>(depth)].clear();
    } else if (event == Json::parse_event_t::key && duplicate.empty()) {
      // Keys arrive one level below their object's start.
      auto& keys = seen[static_cast<std::size_t>(depth) - 1];
      if (!keys.insert(parsed.get<std::string>()).second) duplicate = parsed.get<std::string>();
    }
    return true;
  };
  CheckManifestBytes(bytes);
  Json j;
  try {
    j = Json::parse(bytes.begin(), bytes.end(), callback);
  } catch (const Json::exception& e) {
    throw BundleError(std::string("the manifest is not JSON: ") + e.what());
  }
  if (j.is_object()) CheckNothingTrails(bytes);
  if (!duplicate.empty()) throw BundleError(Where(duplicate) + "appears twice");
  if (!j.is_object()) throw BundleError(Where("(top)") + "not an object");
  const std::uint64_t format = Number(Field(j, "format", ""), 0xFFFFFFFF, "format");
  if (format < kOldestBundleFormat || format > kBundleFormatVersion)
    throw BundleError(Where("format") + "unsupported manifest format " + std::to_string(format) +
                      " (this program reads 1 and 2)");
  if (format == 1) {
    OnlyKeys(j, {"format", "product", "release", "devices", "resources"}, "");
  } else {
    OnlyKeys(j, {"format", "product", "release", "version", "devices", "resources"}, "");
  }
  Manifest m;
  m.format = static_cast<std::uint32_t>(format);
  m.product = Text(Field(j, "product", ""), "product");
  m.release = Text(Field(j, "release", ""), "release");
  if (format >= 2) {
    m.version = Text(Field(j, "version", ""), "version");
    if (!FirmwareVersion::Parse(m.version))
      throw BundleError(Where("version") + "\"" + m.version +
                        "\" is not dotted numbers such as 2.1.0");
  }

  const Json& devices = Field(j, "devices", "");
  if (!devices.is_array() || devices.empty() || devices.size() > 16)
    throw BundleError(Where("devices") + "must be a list of 1 to 16 identifier pairs");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string path = "devices[" + std::to_string(i) + "].";
    OnlyKeys(devices[i], {"vid", "pid"}, path);
    m.devices.push_back(
        {static_cast<std::uint16_t>(Number(Field(devices[i], "vid", path), 0xFFFF, path + "vid")),
         static_cast<std::uint16_t>(Number(Field(devices[i], "pid", path), 0xFFFF, path + "pid"))});
  }

  const Json& resources = Field(j, "resources", "");
  if (!resources.is_array() || resources.empty() || resources.size() > 3)
    throw BundleError(Where("resources") + "must list 1 to 3 resources");
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const std::string path = "resources[" + std::to_string(i) + "].";
    OnlyKeys(resources[i], {"id", "length", "sha256"}, path);
    ManifestEntry e;
    e.id = static_cast<int>(Number(Field(resources[i], "id", path), 0xFFFF, path + "id"));
    if (e.id != kPackageResourceId && e.id != kKeyboardAResourceId && e.id != kKeyboardBResourceId)
      throw BundleError(Where(path + "id") + std::to_string(e.id) + " is not 151, 152 or 153");
    if (std::any_of(m.resources.begin(), m.resources.end(),
                    [&](const ManifestEntry& o) { return o.id == e.id; }))
      throw BundleError(Where(path + "id") + "resource " + std::to_string(e.id) +
                        " is listed twice");
    e.length = static_cast<std::uint32_t>(
        Number(Field(resources[i], "length", path), kImageBufferSize, path + "length"));
    if (e.length == 0) throw BundleError(Where(path + "length") + "must not be 0");
    e.sha256 = DigestFromHex(Field(resources[i], "sha256", path), path + "sha256");
    m.resources.push_back(e);
  }
  return m;
}

std::vector<std::uint8_t> EncodeBundle(
    std::span<const std::uint8_t> manifestBytes, const KeyId& keyId,
    std::span<const std::uint8_t> signature,
    const std::vector<std::span<const std::uint8_t>>& resources) {
  std::vector<std::uint8_t> out(kBundleMagic.begin(), kBundleMagic.end());
  // The header states the manifest's own format, so the two never disagree.
  std::uint32_t format = kBundleFormatVersion;
  try {
    format = ParseManifest(manifestBytes).format;
  } catch (const BundleError&) {
  }
  PutU32(out, format);
  PutU32(out, static_cast<std::uint32_t>(manifestBytes.size()));
  out.insert(out.end(), manifestBytes.begin(), manifestBytes.end());
  out.insert(out.end(), keyId.begin(), keyId.end());
  out.push_back(static_cast<std::uint8_t>(signature.size()));
  out.push_back(static_cast<std::uint8_t>(signature.size() >> 8));
  out.insert(out.end(), signature.begin(), signature.end());
  for (const auto& r : resources) out.insert(out.end(), r.begin(), r.end());
  return out;
}

namespace {

struct Layout {
  std::uint32_t format = 0;
  std::span<const std::uint8_t> manifestBytes;
  KeyId keyId{};
  std::span<const std::uint8_t> signature;
  std::size_t resourcesAt = 0;
};

Layout ReadLayout(std::span<const std::uint8_t> file) {
  if (!LooksLikeBundle(file)) throw BundleError("not a signed bundle: bad magic");
  if (file.size() < kBundleHeaderLength) throw BundleError("the bundle is cut short in its header");
  Layout l;
  l.format = U32At(file, 8);
  if (l.format < kOldestBundleFormat || l.format > kBundleFormatVersion)
    throw BundleError("bundle format " + std::to_string(l.format) +
                      " is not supported (this program reads 1 and 2)");
  const std::uint32_t manifestLength = U32At(file, 12);
  if (manifestLength == 0 || manifestLength > kMaxManifestLength)
    throw BundleError("the manifest length " + std::to_string(manifestLength) + " is out of range");
  std::size_t at = kBundleHeaderLength;
  if (file.size() - at < manifestLength + 34u)
    throw BundleError("the bundle is cut short in its manifest");
  l.manifestBytes = file.subspan(at, manifestLength);
  at += manifestLength;
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), l.keyId.size(), l.keyId.begin());
  at += l.keyId.size();
  const std::size_t signatureLength = ReadU16(file.data() + at);
  at += 2;
  if (signatureLength == 0 || signatureLength > kMaxSignatureLength ||
      file.size() - at < signatureLength)
    throw BundleError("the signature block is malformed or cut short");
  l.signature = file.subspan(at, signatureLength);
  l.resourcesAt = at + signatureLength;
  return l;
}

// The header's format is outside the signature: the signed manifest's own
// must say the same, or a format-1 header could dress up a newer manifest.
Manifest ParseManifestOf(const Layout& l) {
  Manifest m = ParseManifest(l.manifestBytes);
  if (m.format != l.format)
    throw BundleError("the bundle's header says format " + std::to_string(l.format) +
                      ", its manifest format " + std::to_string(m.format));
  return m;
}

}  // namespace

void CheckWhole(const std::map<int, std::vector<std::uint8_t>>& resources) {
  const auto package = resources.find(kPackageResourceId);
  if (package == resources.end())
    throw BundleError(
        "the bundle carries no package (resource 151), so its targets' firmware "
        "would come from elsewhere");
  std::vector<std::uint8_t> plain(kImageBufferSize, 0);
  std::copy_n(package->second.begin(), std::min(package->second.size(), plain.size()),
              plain.begin());
  Unscramble(plain);
  const auto header = ReadHeader(plain);
  if (!header || !header->HasMagic())
    throw BundleError(
        "resource 151 is not a package of this program (bad Magic after "
        "unscrambling)");
  // The dongle's image is the package itself; each keyboard has a resource.
  const struct {
    std::uint8_t bit;
    int id;
    const char* label;
  } keyboards[] = {{kTargetKeyboardABit, kKeyboardAResourceId, "keyboard A"},
                   {kTargetKeyboardBBit, kKeyboardBResourceId, "keyboard B"}};
  for (const auto& k : keyboards) {
    if ((header->targets & k.bit) && !resources.count(k.id))
      throw BundleError(std::string("the package enables ") + k.label +
                        ", but the bundle carries no image for it (resource " +
                        std::to_string(k.id) + ")");
  }
}

UnverifiedManifest ReadManifestUnverified(std::span<const std::uint8_t> file) {
  const Layout l = ReadLayout(file);
  UnverifiedManifest out;
  out.manifest = ParseManifestOf(l);
  out.keyId = l.keyId;
  out.manifestSha256 = crypto::Sha256(l.manifestBytes);
  return out;
}

VerifiedBundle VerifyBundle(std::span<const std::uint8_t> file, const TrustStore& trust) {
  const Layout l = ReadLayout(file);
  // Nothing of the manifest is believed before its signature checks out.
  const TrustedKey* key = trust.Find(l.keyId);
  if (key == nullptr && trust.Keys().empty())
    throw UntrustedKeyError("signed by key " + crypto::HexOf(l.keyId) +
                            ", but this program trusts no key at all");
  if (key == nullptr)
    throw UntrustedKeyError("signed by key " + crypto::HexOf(l.keyId) +
                            ", which this program does not trust");
  switch (crypto::VerifyP256Sha256(key->spki, l.manifestBytes, l.signature)) {
    case crypto::Verdict::Valid: break;
    case crypto::Verdict::Malformed:
      throw BundleError("the signature is not a DER ECDSA P-256 signature");
    case crypto::Verdict::BadKey:
      throw BundleError("the trusted key " + key->origin + " is unusable");
    case crypto::Verdict::BadSignature:
      throw BundleError("the signature does not match the manifest (key " + crypto::HexOf(l.keyId) +
                        ")");
  }

  VerifiedBundle out;
  out.manifest = ParseManifestOf(l);
  out.keyId = l.keyId;
  out.keyOrigin = key->origin;
  out.manifestSha256 = crypto::Sha256(l.manifestBytes);
  if (const auto outside = OutsideScope(*key, out.manifest.devices); !outside.empty()) {
    std::string scope;
    for (const DevicePair& d : *key->scope) scope += (scope.empty() ? "" : ", ") + PairText(d);
    std::string named;
    for (const DevicePair& d : outside) named += (named.empty() ? "" : ", ") + PairText(d);
    throw BundleError("key " + crypto::HexOf(l.keyId) + " (" + key->origin +
                      ") may sign only for " + scope + ", but the manifest names " + named);
  }
  std::size_t at = l.resourcesAt;
  for (const ManifestEntry& e : out.manifest.resources) {
    if (file.size() - at < e.length)
      throw BundleError("resource " + std::to_string(e.id) + " is cut short: the manifest says " +
                        std::to_string(e.length) + " bytes, the file holds " +
                        std::to_string(file.size() - at));
    const auto bytes = file.subspan(at, e.length);
    at += e.length;
    if (crypto::Sha256(bytes) != e.sha256)
      throw BundleError("resource " + std::to_string(e.id) +
                        ": its SHA-256 does not match the manifest");
    out.resources[e.id].assign(bytes.begin(), bytes.end());
  }
  if (at != file.size())
    throw BundleError(std::to_string(file.size() - at) +
                      " bytes follow the last resource the manifest lists");
  if (out.manifest.format >= 2) CheckWhole(out.resources);
  return out;
}

}  // namespace kez
