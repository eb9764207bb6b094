// Signed bundles and the crypto seam on every platform: a fixed vector made
// once with the openssl command (public key and signature only), verified
// by this build's crypto (OpenSSL on Linux, CNG under Wine).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bundle.h"
#include "crypto.h"
#include "firmware_version.h"
#include "key_formats.h"
#include "resources.h"
#include "trust_store.h"

namespace kez {
namespace {

// openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 (key discarded);
// openssl dgst -sha256 -sign KEY -out SIG kFixedManifest.
constexpr const char* kFixedPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+G26Lb77lfS7rn1yYrir8DBmoq/Z\n"
    "pFGVzAt7GI0n2bI/WKNZGCTo0frwz3b+Ho0kaaqFNu9VuNSxBkJObqZouQ==\n"
    "-----END PUBLIC KEY-----\n";
// A key id is 32 bytes, written here as 64 hex digits. The tests compare it with the id KeyFromPem
// gives and with the id reported for the bundle, so both must agree with this text.
constexpr const char* kFixedKeyId =
    "f493543c484aefe44ce8deb2b3b011cddf98ef118fc27994e56781218f952885";
// These are the exact bytes that were signed, final newline included, so any edit to this text
// makes the signature below fail. The ids are decimal in the JSON: 19269 is 0x4B45, and 23057 and
// 23058 are 0x5A11 and 0x5A12. Length and sha256 describe the image FixedResource builds.
constexpr const char* kFixedManifest =
    "{\"format\":1,\"product\":\"Fixed vector\",\"release\":\"1.0\",\"devices\":[{\"vid\":19269,"
    "\"pid\":23057},{\"vid\":19269,\"pid\":23058}],\"resources\":[{\"id\":152,\"length\":64,"
    "\"sha256\":\"39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241\"}]}\n";
// DER form, 70 bytes: 30 44 opens a sequence of 68 bytes, then 02 20 comes before each of the
// 32-byte numbers r and s. So r fills bytes 4 to 35 and s bytes 38 to 69.
constexpr const char* kFixedSignature =
    "30440220234e176f09f899102b572e7da9f92c6f402d904f80f3a9f08b9af196a64d14120220760043906126c4af"
    "56865e845950430b26387aa332755167f6e2c5c65c94ffd4";

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // The bound i + 1 drops an odd last digit instead of reading past the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies by the string's length, so NUL bytes inside it are kept and no terminator is added. One
// manifest row below depends on that.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Byte i is (7 * i + 3) modulo 256: 3, 10, 17 and so on, with byte 37 wrapping from 262 to 6. The
// manifest carries the digest of exactly these 64 bytes, so neither the formula nor the size can
// change alone.
std::vector<std::uint8_t> FixedResource() {
  std::vector<std::uint8_t> r(64);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return r;
}

// EXPECT rather than ASSERT, because ASSERT needs a function that returns void. If parsing fails,
// the failure is recorded and an empty key is returned, so the calling test goes on and fails in
// its own checks.
TrustedKey FixedKey() {
  std::string error;
  auto key = KeyFromPem(kFixedPublicKey, "fixed vector", error);
  EXPECT_TRUE(key) << error;
  return key.value_or(TrustedKey{});
}

// Joins the signed manifest, key id, signature and image into a bundle that VerifyBundle accepts.
// The tests below damage copies of it or change the trusted keys, so each refusal comes from one
// known change.
std::vector<std::uint8_t> FixedBundle() {
  const auto resource = FixedResource();
  return EncodeBundle(Bytes(kFixedManifest), FixedKey().id, FromHex(kFixedSignature), {resource});
}

TEST(CryptoSeam, Sha256KnownAnswers) {
  EXPECT_EQ(crypto::HexOf(crypto::Sha256(Bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input has a digest of its own and must not be treated as an error.
  EXPECT_EQ(crypto::HexOf(crypto::Sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoSeam, FixedVectorVerifiesAndTamperingIsCaught) {
  const TrustedKey key = FixedKey();
  EXPECT_EQ(crypto::HexOf(key.id), kFixedKeyId);
  const auto message = Bytes(kFixedManifest);
  const auto signature = FromHex(kFixedSignature);
  EXPECT_EQ(crypto::VerifyP256Sha256(key.spki, message, signature), crypto::Verdict::Valid);

  auto otherMessage = message;
  // Byte 10 is the 1 of "format":1, which becomes 0. The check sees only bytes, so one flipped bit
  // is enough.
  otherMessage[10] ^= 1;
  EXPECT_EQ(crypto::VerifyP256Sha256(key.spki, otherMessage, signature),
            crypto::Verdict::BadSignature);
  auto otherSignature = signature;
  otherSignature[20] ^= 1;  // inside r
  EXPECT_EQ(crypto::VerifyP256Sha256(key.spki, message, otherSignature),
            crypto::Verdict::BadSignature);
  auto otherKey = key.spki;
  // In this key encoding 26 header bytes and the marker 04 precede the point, so byte 40 lies in
  // its X coordinate.
  otherKey[40] ^= 1;  // a point off the curve
  // Only Valid is ruled out here: a crypto library may refuse such a key before it looks at the
  // signature, so the verdict need not be BadSignature.
  EXPECT_NE(crypto::VerifyP256Sha256(otherKey, message, signature), crypto::Verdict::Valid);
}

TEST(KeyFormats, RawSignatureOfStrictDer) {
  // r = 1, s = 0x80 (needs a leading zero), then malformed variants.
  const std::vector<std::uint8_t> good{0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x80};
  const auto raw = crypto::RawSignatureOf(good);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[31], 0x01);
  EXPECT_EQ((*raw)[63], 0x80);
  EXPECT_TRUE(std::all_of(raw->begin(), raw->begin() + 31, [](auto b) { return b == 0; }));

  // Each row breaks one rule of the encoding while the rest stays well formed, so a refusal can be
  // traced to that rule. In "sequence length", for example, the header promises 7 bytes and 6
  // follow.
  const struct {
    const char* name;
    std::vector<std::uint8_t> der;
  } bad[] = {
      {"negative s", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x80}},
      {"padded r", {0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01}},
      {"zero r", {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}},
      {"trailing byte", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}},
      {"sequence length", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}},
      {"not a sequence", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}},
      {"r wider than 256 bits",
       [] {
         // The lengths are consistent: 2 + 33 bytes for r and 3 for s make 38, which is 0x26. The
         // top bit of 0x11 is clear, so r is a proper positive number and only its width is wrong.
         std::vector<std::uint8_t> d{0x30, 0x26, 0x02, 0x21};
         d.insert(d.end(), 33, 0x11);
         d.insert(d.end(), {0x02, 0x01, 0x01});
         return d;
       }()},
  };
  for (const auto& row : bad) EXPECT_FALSE(crypto::RawSignatureOf(row.der)) << row.name;
  // The fixed vector's signature converts, as CNG needs it.
  EXPECT_TRUE(crypto::RawSignatureOf(FromHex(kFixedSignature)));
}

TEST(KeyFormats, OnlyP256PublicKeysAreTrusted) {
  std::string error;
  EXPECT_FALSE(KeyFromPem("no key here", "x", error));
  // A P-384 key (openssl genpkey ... ec_paramgen_curve:P-384 | openssl pkey -pubout).
  EXPECT_FALSE(
      KeyFromPem("-----BEGIN PUBLIC KEY-----\n"
                 "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAELChulU6Cey02fPD3IwG22MP7H2hzC18V\n"
                 "00u0JhgRorZfucfGV4ZOnx/cI9g84jKrjTuaV18PlRqFIX4NZdJsfN9HlKx/37wT\n"
                 "BMfYvIWquRt1+CTCBs3ssFKjV7fDhc52\n"
                 "-----END PUBLIC KEY-----\n",
                 "x", error));
  // The error comes from the last call, the P-384 key. That key is well formed, so the message
  // must name the curve that is required and not complain about the PEM text.
  EXPECT_NE(error.find("P-256"), std::string::npos) << error;
}

TEST(Bundle, FixedBundleVerifies) {
  TrustStore trust;
  trust.Add(FixedKey());
  // VerifyBundle reports refusal by throwing, so reaching the next line means that the bundle was
  // accepted. The checks after it make sure that the parsed content is handed back too.
  const VerifiedBundle b = VerifyBundle(FixedBundle(), trust);
  EXPECT_EQ(b.manifest.product, "Fixed vector");
  EXPECT_EQ(b.manifest.release, "1.0");
  EXPECT_EQ(b.manifest.devices, (std::vector<DevicePair>{{0x4B45, 0x5A11}, {0x4B45, 0x5A12}}));
  EXPECT_EQ(crypto::HexOf(b.keyId), kFixedKeyId);
  ASSERT_EQ(b.resources.size(), 1u);
  EXPECT_EQ(b.resources.at(152), FixedResource());
}

TEST(Bundle, EveryDamageIsRefusedWithItsReason) {
  TrustStore trust;
  trust.Add(FixedKey());
  const auto good = FixedBundle();
  // The manifest starts after a 16-byte header whose first byte belongs to the magic and whose
  // byte 8 holds the format version.
  const std::size_t manifestAt = 16;
  const std::size_t manifestLength = std::string(kFixedManifest).size();
  // 34 is the 32-byte key id that follows the manifest plus two more bytes before the signature.
  const std::size_t signatureAt = manifestAt + manifestLength + 34;
  // The only image is 64 bytes long and ends the file.
  const std::size_t resourceAt = good.size() - 64;
  const auto flipped = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Each row damages one part and expects the message for that part. Flipping byte 30 of the
  // manifest turns "vector" into "vdctor", which is still good JSON, so only the signature can
  // catch it. Flipping the format byte turns 1 into 0. The cut at 40 leaves 24 bytes of the
  // manifest.
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* reason;
  } rows[] = {
      {"a byte of the image", flipped(resourceAt + 5), "resource 152: its SHA-256 does not match"},
      {"a byte of the manifest", flipped(manifestAt + 30), "signature does not match the manifest"},
      {"a byte of the signature", flipped(signatureAt + 10),
       "signature does not match the manifest"},
      {"the key id", flipped(manifestAt + manifestLength), "which this program does not trust"},
      {"the magic", flipped(0), "not a signed bundle: bad magic"},
      {"the format version", flipped(8), "bundle format 0 is not supported"},
      {"cut in the image", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "is cut short"},
      {"cut in the manifest", std::vector<std::uint8_t>(good.begin(), good.begin() + 40),
       "cut short"},
      {"a byte after the image",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }(),
       "1 bytes follow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      VerifyBundle(row.file, trust);
      ADD_FAILURE() << "accepted";
    } catch (const BundleError& e) {
      // Matching part of the message proves that the intended check refused the file, and not
      // another one that happened to run earlier.
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(VerifyBundle(good, TrustStore{}), BundleError);  // no trusted key at all
}

TEST(Bundle, ManifestIsCheckedStrictly) {
  const std::string hash = "\"39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241\"";
  // Builds a format 1 manifest around the two lists. The extra text goes just before the closing
  // brace, so it must bring its own leading comma.
  const auto manifest = [&](const std::string& devices, const std::string& resources,
                            const std::string& extra = "") {
    return "{\"format\":1,\"product\":\"P\",\"release\":\"1\",\"devices\":" + devices +
           ",\"resources\":" + resources + extra + "}";
  };
  const std::string dev = "[{\"vid\":1,\"pid\":2}]";
  const std::string res = "[{\"id\":152,\"length\":64,\"sha256\":" + hash + "}]";
  // This text must be accepted before the rows mean anything, since most of them differ from it in
  // one place. Nothing, one LF or one CRLF may follow the closing brace.
  const std::string good = manifest(dev, res);
  for (const char* ending : {"", "\n", "\r\n"})
    EXPECT_NO_THROW(ParseManifest(Bytes(good + ending))) << std::strlen(ending);
  // Several values sit just past a limit: 65536 does not fit in 16 bits, and 2097153 is one more
  // than 2 MiB. The bare "format":3 must be refused for its format, not for its missing keys.
  // Format 1 refuses "version" as unknown, while format 2 demands it.
  const struct {
    // A std::string and not a char pointer, because one row holds a NUL. That row gives its
    // length, 12, since a plain literal would end at the NUL.
    std::string text;
    const char* reason;
  } rows[] = {
      {manifest(dev, res, ",\"product\":\"Q\""), "\"product\": appears twice"},
      {manifest(dev, res, ",\"extra\":1"), "\"extra\": unknown key"},
      {manifest("[]", res), "\"devices\": must be a list"},
      {manifest("[{\"vid\":65536,\"pid\":2}]", res), "\"devices[0].vid\""},
      {manifest(dev, "[{\"id\":150,\"length\":64,\"sha256\":" + hash + "}]"),
       "is not 151, 152 or 153"},
      {manifest(dev, "[{\"id\":152,\"length\":2097153,\"sha256\":" + hash + "}]"),
       "\"resources[0].length\""},
      {manifest(dev, "[{\"id\":152,\"length\":64,\"sha256\":\"AB\"}]"), "64 lowercase hex digits"},
      {manifest(dev, "[{\"id\":152,\"length\":64,\"sha256\":" + hash +
                         "},{\"id\":152,\"length\":64,\"sha256\":" + hash + "}]"),
       "listed twice"},
      {"{\"format\":3}", "unsupported manifest format"},
      // Format 2 adds the version the upgrade compares.
      {"{\"format\":2,\"product\":\"P\",\"release\":\"1\",\"devices\":" + dev +
           ",\"resources\":" + res + "}",
       "\"version\": missing"},
      {"{\"format\":2,\"product\":\"P\",\"release\":\"1\",\"version\":\"1.02\",\"devices\":" + dev +
           ",\"resources\":" + res + "}",
       "is not dotted numbers"},
      {manifest(dev, res, ",\"version\":\"1.0\""), "\"version\": unknown key"},
      {"[1,2", "not JSON"},
      // The signed bytes have one reading: nothing a JSON reader skips.
      {good + std::string("\0{\"extra\":1}", 12), "NUL byte at offset"},
      {std::string("\xEF\xBB\xBF") + good, "byte order mark"},
      {good + "\n\n", "2 bytes follow the manifest's closing brace"},
      {good + "  ", "2 bytes follow the manifest's closing brace"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      ParseManifest(Bytes(row.text));
      ADD_FAILURE() << "accepted";
    } catch (const BundleError& e) {
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
    }
  }
}

TEST(Bundle, EncodedManifestReadsBack) {
  Manifest m;
  // Release is free text for people, while version has to be dotted numbers. The format is left at
  // its default and is expected to come back as kBundleFormatVersion.
  m.product = "KEZ keyboard";
  m.release = "2.0.1 (spring)";
  m.version = "2.0.1";
  m.devices = {{0x4B45, 0x5A11}};
  // 2097152 is the greatest length accepted. Encoding and parsing never see the images, so the
  // digest of "x" can stand beside that length. Only VerifyBundle compares digests with image
  // bytes.
  m.resources = {{151, 2097152, crypto::Sha256(Bytes("x"))}, {153, 10, {}}};
  const Manifest back = ParseManifest(EncodeManifest(m));
  EXPECT_EQ(back.product, m.product);
  EXPECT_EQ(back.release, m.release);
  EXPECT_EQ(back.version, m.version);
  EXPECT_EQ(back.format, kBundleFormatVersion);
  EXPECT_EQ(back.devices, m.devices);
  ASSERT_EQ(back.resources.size(), 2u);
  EXPECT_EQ(back.resources[0].sha256, m.resources[0].sha256);
  EXPECT_EQ(back.resources[1].length, 10u);
}

TEST(FirmwareVersion, ComparesNumberByNumber) {
  // Parse gives an empty optional for bad text, so this shortcut may only be used with texts known
  // to be valid.
  const auto v = [](const char* text) { return *FirmwareVersion::Parse(text); };
  // As plain text "2.9" would sort after "2.10"; compared as numbers, 9 is less than 10.
  EXPECT_LT(v("2.9"), v("2.10"));
  EXPECT_LT(v("0.0.1"), v("9.9.9"));
  // Parts that are absent count as zero, so 2.1 equals 2.1.0 and is less than 2.1.0.1.
  EXPECT_EQ(v("2.1"), v("2.1.0"));
  EXPECT_GT(v("2.1.0.1"), v("2.1"));
  EXPECT_EQ(v("999999999.0").Text(), "999999999.0");
  // Among these are an empty part, a leading zero (2.01), nine parts and a ten-digit number. The
  // nine digits of 999999999 above are still accepted.
  for (const char* bad : {"", "2.", ".2", "2..1", "v2", "2.01", "1.2.3.4.5.6.7.8.9", "1234567890",
                          "2.1-rc1", " 2.1", "-1"}) {
    EXPECT_FALSE(FirmwareVersion::Parse(bad)) << bad;
  }
}

TEST(Bundle, KeyScopeAndTrustAreCheckedBeforeTheResources) {
  const auto bundle = FixedBundle();
  TrustedKey scoped = FixedKey();
  std::string error;
  // The list may hold comments from # to the end of the line. This scope covers one of the
  // manifest's two pairs, and a single pair outside it is enough to refuse the whole bundle.
  scoped.scope = ParsePairList("4b45:5a11  # the fixed vector's first pair only\n", error);
  ASSERT_TRUE(scoped.scope) << error;
  TrustStore narrow;
  narrow.Add(scoped);
  try {
    VerifyBundle(bundle, narrow);
    ADD_FAILURE() << "accepted";
  } catch (const BundleError& e) {
    EXPECT_NE(std::string(e.what()).find("may sign only for 4b45:5a11, but the manifest names "
                                         "4b45:5a12"),
              std::string::npos)
        << e.what();
  }
  // Pairs may be separated by commas, and the hex digits may be in either case.
  scoped.scope = ParsePairList("4B45:5A11,4b45:5a12", error);
  TrustStore wide;
  wide.Add(scoped);
  EXPECT_NO_THROW(VerifyBundle(bundle, wide));

  // No key at all, and only another key: both say so, and the manifest can
  // still be shown for what it claims.
  EXPECT_THROW(
      {
        try {
          VerifyBundle(bundle, TrustStore{});
        } catch (const UntrustedKeyError& e) {
          EXPECT_NE(std::string(e.what()).find("trusts no key at all"), std::string::npos);
          // Thrown again so that the surrounding EXPECT_THROW sees the exception and checks its
          // type; catching it here only serves to read the message.
          throw;
        }
      },
      UntrustedKeyError);
  // Takes no trust store, so what it returns is only what the file claims, as the type's name
  // says.
  const UnverifiedManifest claimed = ReadManifestUnverified(bundle);
  EXPECT_EQ(claimed.manifest.product, "Fixed vector");
  EXPECT_EQ(crypto::HexOf(claimed.keyId), kFixedKeyId);
  EXPECT_EQ(claimed.manifestSha256, crypto::Sha256(Bytes(kFixedManifest)));

  // A list without a single pair is an error, not an empty scope. The others lack a part, have one
  // too many, use five digits or are not hex.
  for (const char* bad : {"", "# nothing\n", "4b45", "4b45:5a11:1", "14b45:5a11", "zz:01"}) {
    EXPECT_FALSE(ParsePairList(bad, error)) << bad;
  }
}

TEST(Bundle, AWholeBundleCarriesEveryEnabledTargetsImage) {
  // Find's result is used without a check, so the id must be one of the embedded ones. The bytes
  // are copied because CheckWhole takes a map of vectors.
  const auto copy = [](int id) {
    const auto r = *EmbeddedResources().Find(id);
    return std::vector<std::uint8_t>(r.begin(), r.end());
  };
  // The package itself says which keyboards are enabled, so it is read first and then each image
  // is looked for. With 151 alone both images are missing, and keyboard A is the one named.
  const struct {
    const char* name;
    std::vector<int> ids;
    const char* reason;  // "" when whole
  } rows[] = {
      {"all three", {151, 152, 153}, ""},
      {"package alone",
       {151},
       "the package enables keyboard A, but the bundle carries no image "
       "for it (resource 152)"},
      {"no keyboard B",
       {151, 152},
       "keyboard B, but the bundle carries no image for it (resource "
       "153)"},
      {"no package", {152, 153}, "carries no package (resource 151)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<int, std::vector<std::uint8_t>> resources;
    for (int id : row.ids) resources[id] = copy(id);
    if (*row.reason == '\0') {
      EXPECT_NO_THROW(CheckWhole(resources));
      continue;
    }
    try {
      CheckWhole(resources);
      ADD_FAILURE() << "accepted";
    } catch (const BundleError& e) {
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
    }
  }
  // Resource 151 is present here but is not a package, and this must end in a BundleError too.
  std::map<int, std::vector<std::uint8_t>> foreign{{151, std::vector<std::uint8_t>(4096, 0x42)}};
  EXPECT_THROW(CheckWhole(foreign), BundleError);
}

TEST(Bundle, HeaderAndManifestMustAgreeOnTheFormat) {
  TrustStore trust;
  trust.Add(FixedKey());
  auto file = FixedBundle();
  // The signature covers the manifest only, so it still matches after this change. Format 2 is
  // also supported by itself, which leaves the comparison of the two numbers as the check that
  // refuses the file.
  file[8] = 2;  // a format-1 manifest in a format-2 header
  try {
    VerifyBundle(file, trust);
    ADD_FAILURE() << "accepted";
  } catch (const BundleError& e) {
    EXPECT_NE(std::string(e.what()).find("header says format 2, its manifest format 1"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace kez
