// Linux: key pairs and signatures made at test time by the openssl command,
// verified by this program; bundles signed through the seam; the trust
// directory's ownership and permission rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bundle.h"
#include "crypto.h"
#include "key_formats.h"
#include "trust_store.h"
#include "support/file_contents.h"

namespace kez {
namespace {

namespace fs = std::filesystem;

using test::ReadText;
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A fresh folder under the build tree: every directory above it belongs to
// root or to us and only we may write it, as the trust rules want.
class OpensslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(KEZ_TEST_WORK_DIR) /
           ("bundle-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Openssl(const std::string& args) {
    const std::string command =
        std::string(KEZ_OPENSSL) + " " + args + " 2>" + (dir_ / "openssl.err").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << ReadText(dir_ / "openssl.err");
  }
  // A key pair NAME.pem / NAME.pub.pem.
  TrustedKey MakeKey(const std::string& name) {
    const auto key = (dir_ / (name + ".pem")).string();
    Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key);
    Openssl("pkey -in " + key + " -pubout -out " + (dir_ / (name + ".pub.pem")).string());
    std::string error;
    auto trusted = KeyFromPem(ReadText(dir_ / (name + ".pub.pem")), name, error);
    EXPECT_TRUE(trusted) << error;
    return trusted.value_or(TrustedKey{});
  }

  fs::path dir_;
};

TEST_F(OpensslTest, SignaturesOfTheOpensslCommandVerify) {
  const TrustedKey key = MakeKey("k");
  // The key id is what openssl gives for the DER public key.
  Openssl("pkey -pubin -in " + (dir_ / "k.pub.pem").string() + " -outform DER -out " +
          (dir_ / "k.der").string());
  EXPECT_EQ(key.id, crypto::Sha256(Bytes(ReadText(dir_ / "k.der"))));
  for (const std::string message : {std::string(), std::string("x"), std::string(5000, 'm')}) {
    std::ofstream(dir_ / "m.bin", std::ios::binary) << message;
    Openssl("dgst -sha256 -sign " + (dir_ / "k.pem").string() + " -out " +
            (dir_ / "m.sig").string() + " " + (dir_ / "m.bin").string());
    const auto signature = Bytes(ReadText(dir_ / "m.sig"));
    EXPECT_EQ(crypto::VerifyP256Sha256(key.spki, Bytes(message), signature),
              crypto::Verdict::Valid);
    EXPECT_EQ(crypto::VerifyP256Sha256(key.spki, Bytes(message + "!"), signature),
              crypto::Verdict::BadSignature);
  }
  // A signature the seam makes verifies with the openssl command.
  std::string error;
  const auto made = crypto::SignP256Sha256(ReadText(dir_ / "k.pem"), Bytes("seam"), error);
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(made->spki, key.spki);
  std::ofstream(dir_ / "s.bin", std::ios::binary) << "seam";
  std::ofstream(dir_ / "s.sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(made->signature.data()),
             static_cast<std::streamsize>(made->signature.size()));
  Openssl("dgst -sha256 -verify " + (dir_ / "k.pub.pem").string() + " -signature " +
          (dir_ / "s.sig").string() + " " + (dir_ / "s.bin").string() + " >/dev/null");
}

TEST_F(OpensslTest, OtherKeysAreNotSigningKeys) {
  Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
          (dir_ / "p384.pem").string());
  Openssl("genpkey -algorithm ED25519 -out " + (dir_ / "ed.pem").string());
  for (const char* name : {"p384.pem", "ed.pem"}) {
    std::string error;
    EXPECT_FALSE(crypto::SignP256Sha256(ReadText(dir_ / name), Bytes("m"), error)) << name;
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(OpensslTest, ValidlySignedButDuplicateKeyManifestIsRefused) {
  const TrustedKey key = MakeKey("k");
  TrustStore trust;
  trust.Add(key);
  const std::vector<std::uint8_t> resource(100, 0x5A);
  const std::string hash = crypto::HexOf(crypto::Sha256(resource));
  const auto bundleOf = [&](const std::string& manifest) {
    std::string error;
    const auto made = crypto::SignP256Sha256(ReadText(dir_ / "k.pem"), Bytes(manifest), error);
    EXPECT_TRUE(made) << error;
    return EncodeBundle(Bytes(manifest), key.id, made->signature, {resource});
  };
  const std::string body =
      "\"format\":1,\"product\":\"P\",\"release\":\"1\",\"devices\":[{\"vid\":1,\"pid\":2}],"
      "\"resources\":[{\"id\":153,\"length\":100,\"sha256\":\"" +
      hash + "\"}]";
  EXPECT_EQ(VerifyBundle(bundleOf("{" + body + "}"), trust).resources.at(153), resource);
  EXPECT_THROW(VerifyBundle(bundleOf("{" + body + ",\"release\":\"2\"}"), trust), BundleError);
  // The right length in a signed manifest for a resource stored one byte short.
  auto cut = bundleOf("{" + body + "}");
  cut.pop_back();
  EXPECT_THROW(VerifyBundle(cut, trust), BundleError);
}

TEST_F(OpensslTest, TrustDirectoryTakesOnlyFilesNoOneElseCanWrite) {
  const TrustedKey a = MakeKey("a");
  const TrustedKey b = MakeKey("b");
  const TrustedKey c = MakeKey("c");
  const fs::path keys = dir_ / "keys";
  fs::create_directory(keys);
  fs::permissions(keys, fs::perms::owner_all);
  fs::copy_file(dir_ / "a.pub.pem", keys / "a.pem");
  fs::copy_file(dir_ / "b.pub.pem", keys / "b.pem");
  fs::permissions(keys / "b.pem", fs::perms::group_write, fs::perm_options::add);
  fs::create_symlink(dir_ / "c.pub.pem", keys / "c.pem");
  std::ofstream(keys / "notes.txt") << "ignored";

  std::vector<std::string> warnings;
  const Warn warn = [&](const std::string& w) { warnings.push_back(w); };
  const unsigned me = static_cast<unsigned>(::getuid());
  TrustStore trust;
  AddDirectoryKeys(trust, keys, me, warn);
  EXPECT_TRUE(trust.Find(a.id));
  EXPECT_FALSE(trust.Find(b.id));
  EXPECT_FALSE(trust.Find(c.id));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("b.pem: the file is writable by group or others"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("c.pem: not a regular file"), std::string::npos) << warnings[1];

  // A directory others may write is refused as a whole, as is one under a link.
  warnings.clear();
  fs::permissions(keys, fs::perms::others_write, fs::perm_options::add);
  TrustStore none;
  AddDirectoryKeys(none, keys, me, warn);
  EXPECT_TRUE(none.Keys().empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("is writable by group or others"), std::string::npos) << warnings[0];
  fs::permissions(keys, fs::perms::others_write, fs::perm_options::remove);
  fs::create_directory_symlink(keys, dir_ / "link");
  warnings.clear();
  AddDirectoryKeys(none, dir_ / "link", me, warn);
  EXPECT_TRUE(none.Keys().empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("a link"), std::string::npos) << warnings[0];

  // A missing directory is no trust and no noise; another owner is refused.
  warnings.clear();
  AddDirectoryKeys(none, dir_ / "absent", me, warn);
  EXPECT_TRUE(warnings.empty());
  if (me == 0) {
    ASSERT_EQ(::chown(keys.c_str(), 12345, 12345), 0);
    AddDirectoryKeys(none, keys, 0, warn);
    EXPECT_TRUE(none.Keys().empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("not owned by root"), std::string::npos) << warnings[0];
  }
}

// Beside each key its scope, and the floors per product: read with the
// same care as the keys, and a scope that cannot be believed loses the key.
TEST_F(OpensslTest, TrustDirectoryScopesKeysAndSetsFloors) {
  const TrustedKey a = MakeKey("a");
  const TrustedKey b = MakeKey("b");
  const TrustedKey c = MakeKey("c");
  const fs::path keys = dir_ / "keys";
  fs::create_directory(keys);
  fs::permissions(keys, fs::perms::owner_all);
  for (const char* name : {"a", "b", "c"})
    fs::copy_file(dir_ / (std::string(name) + ".pub.pem"), keys / (std::string(name) + ".pem"));
  std::ofstream(keys / "a.scope") << "# our keyboards\n4b45:5a01 4b45:5a02\n";
  std::ofstream(keys / "b.scope") << "4b45\n";
  std::ofstream(keys / "floors.json") << R"({"KEZ keyboard": "2.3.0", "Other": "1"})";

  std::vector<std::string> warnings;
  const Warn warn = [&](const std::string& w) { warnings.push_back(w); };
  const unsigned me = static_cast<unsigned>(::getuid());
  TrustStore trust;
  AddDirectoryKeys(trust, keys, me, warn);
  ASSERT_TRUE(trust.Find(a.id));
  EXPECT_EQ(trust.Find(a.id)->scope, (std::vector<DevicePair>{{0x4B45, 0x5A01}, {0x4B45, 0x5A02}}));
  EXPECT_FALSE(trust.Find(b.id)) << "a scope that does not read must not leave the key unscoped";
  ASSERT_TRUE(trust.Find(c.id));
  EXPECT_FALSE(trust.Find(c.id)->scope);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("b.pem: its scope"), std::string::npos) << warnings[0];
  ASSERT_TRUE(trust.Floor("KEZ keyboard"));
  EXPECT_EQ(trust.Floor("KEZ keyboard")->Text(), "2.3.0");
  EXPECT_FALSE(trust.Floor("KEZ"));

  // Floors others may write are not believed; nor is a floor that is not a version.
  warnings.clear();
  fs::permissions(keys / "floors.json", fs::perms::others_write, fs::perm_options::add);
  TrustStore loose;
  AddDirectoryKeys(loose, keys, me, warn);
  EXPECT_TRUE(loose.Floors().empty());
  fs::permissions(keys / "floors.json", fs::perms::others_write, fs::perm_options::remove);
  std::ofstream(keys / "floors.json") << R"({"KEZ keyboard": "2.x"})";
  TrustStore bad;
  AddDirectoryKeys(bad, keys, me, warn);
  EXPECT_TRUE(bad.Floors().empty());
  ASSERT_EQ(warnings.size(), 4u);  // b's scope twice, then each floors file
  EXPECT_NE(warnings[1].find("floors.json: the file is writable by group or others"),
            std::string::npos)
      << warnings[1];
  EXPECT_NE(warnings[3].find("is not a version"), std::string::npos) << warnings[3];
}

}  // namespace
}  // namespace kez
