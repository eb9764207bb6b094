// Firmware from outside the program: signed bundles are checked before
// anything is sent, plain files only go with --allow-unsigned. KEZ_IAPTOOL is
// the build of kez-iaptool that trusts the tests' own key (made at configure
// time); KEZ_SHIPPED_IAPTOOL is the program as shipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "upgrade_fixture.h"

namespace {

using e2e::ReadBytes;
using e2e::UpgradeE2eTest;
using std::chrono::seconds;
namespace fs = std::filesystem;

class BundleE2eTest : public UpgradeE2eTest {
 protected:
  int Run(const std::vector<std::string>& argv, const std::string& name = "cmd") {
    e2e::Process p(argv, {}, dir_ / (name + ".out"), dir_ / (name + ".err"));
    const auto code = p.Wait(seconds(60));
    err_ = p.Err();
    return code.value_or(-1);
  }
  // kez-pack bundle over the built resources, with `how` saying how it is signed.
  fs::path Bundle(const std::string& name, const std::vector<std::string>& how) {
    std::vector<std::string> argv{KEZ_PACK,       "bundle",
                                  "--product",    "KEZ keyboard",
                                  "--release",    "9.8.7",
                                  "--package",    KEZ_RESOURCE_151_FILE,
                                  "--keyboard-a", KEZ_RESOURCE_152_FILE,
                                  "--keyboard-b", KEZ_RESOURCE_153_FILE,
                                  "-o",           (dir_ / name).string()};
    argv.insert(argv.end(), how.begin(), how.end());
    EXPECT_EQ(Run(argv), 0) << err_;
    return dir_ / name;
  }
  // The start event of `upgrade --json` output.
  static nlohmann::json StartEvent(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "start") return j;
    }
    return nullptr;
  }
  std::string err_;
};

TEST_F(BundleE2eTest, ForgedPackageIsRefusedUnlessUnsignedIsAllowed) {
  // A package of someone else's making, packed with the shipped packer.
  std::vector<std::uint8_t> image(4096, 0x42);
  image[8] = 0x2C;
  std::ofstream(dir_ / "evil.img", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), 4096);
  std::ofstream(dir_ / "evil.json") << R"({"language": 0, "targets": {"keyboard_a": true},
    "image_format": "binary", "start_address": "0x1000", "chip_type": "0x25",
    "primary": {"vid": "0x4B45", "pid": "0x5A11"}, "secondary": {"vid": "0x4B45", "pid": "0x5A12"},
    "image": "evil.img"})";
  ASSERT_EQ(Run({KEZ_PACK, (dir_ / "evil.json").string(), "-o", (dir_ / "evil.bin").string()}), 0)
      << err_;

  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  std::string out, err;
  EXPECT_EQ(Tool({"upgrade", "--package", (dir_ / "evil.bin").string()}, out, err), 4)
      << out << err;
  EXPECT_NE(err.find("evil.bin: plain package and image files are not signed"), std::string::npos)
      << err;
  EXPECT_EQ(Tool({"upgrade", "--keyboard-a", KEZ_RESOURCE_152_FILE}, out, err), 4) << out << err;
  EXPECT_TRUE(LoggedCommands().empty());

  // Allowed: a warning before anything is sent, and the events say so.
  EXPECT_EQ(
      Tool({"upgrade", "--package", KEZ_RESOURCE_151_FILE, "--keyboard-a", KEZ_RESOURCE_152_FILE,
            "--keyboard-b", KEZ_RESOURCE_153_FILE, "--allow-unsigned", "--json"},
           out, err),
      0)
      << out << err;
  EXPECT_EQ(err.rfind("kez-iaptool upgrade: warning: ", 0), 0u) << err;
  EXPECT_NE(err.find("res_152.bin is not signed: flashing it unchecked (--allow-unsigned)"),
            std::string::npos)
      << err;
  const auto start = StartEvent(out);
  EXPECT_EQ(start["origin"], "files") << out;
  EXPECT_EQ(start["signed"], false) << out;
  EXPECT_TRUE(start["key_id"].is_null()) << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
  ExpectSamplePackageFlashed();
}

TEST_F(BundleE2eTest, SignedBundleUpgradesAndNamesItsKey) {
  const fs::path bundle = Bundle("fw.kezb", {"--sign", KEZ_TEST_SIGNING_KEY});
  ASSERT_EQ(Run({KEZ_OPENSSL, "pkey", "-in", KEZ_TEST_SIGNING_KEY, "-pubout", "-outform", "DER",
                 "-out", (dir_ / "key.der").string()}),
            0);
  ASSERT_EQ(Run({KEZ_OPENSSL, "dgst", "-sha256", "-r", "-out", (dir_ / "key.id").string(),
                 (dir_ / "key.der").string()}),
            0);
  const std::string keyId = e2e::ReadText(dir_ / "key.id").substr(0, 64);

  // The shipped program trusts no key of the tests.
  std::string out, err;
  e2e::Process shipped({KEZ_SHIPPED_IAPTOOL, "inspect", bundle.string()}, ToolEnv(), dir_ / "s.out",
                       dir_ / "s.err");
  EXPECT_EQ(shipped.Wait(seconds(60)), 4);
  EXPECT_NE(
      shipped.Err().find("signed by key " + keyId + ", but this program trusts no key at all"),
      std::string::npos)
      << shipped.Err();

  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  ASSERT_EQ(Tool({"upgrade", bundle.string(), "--json"}, out, err), 0) << out << err;
  const auto start = StartEvent(out);
  EXPECT_EQ(start["origin"], "bundle") << out;
  EXPECT_EQ(start["signed"], true) << out;
  EXPECT_EQ(start["key_id"], keyId) << out;
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
  ExpectSamplePackageFlashed();
}

TEST_F(BundleE2eTest, DamagedOrForeignBundlesAreRefusedBeforeAnythingIsSent) {
  const fs::path good = Bundle("good.kezb", {"--sign", KEZ_TEST_SIGNING_KEY});
  const auto bytes = ReadBytes(good);
  const auto write = [&](const std::string& name, std::vector<std::uint8_t> b, std::size_t flip) {
    b[flip] ^= 0x01;
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return (dir_ / name).string();
  };
  // Keyboard B's image is the file's end; the manifest starts at 16.
  const std::string image = write("image.kezb", bytes, bytes.size() - 2097152 + 100);
  const std::string manifest = write("manifest.kezb", bytes, 16 + 40);
  const std::string magic = write("magic.kezb", bytes, 3);
  // A bundle cut short after its manifest is no longer than a resource; its
  // header and manifest still show what it was.
  std::vector<std::uint8_t> small(bytes.begin(), bytes.begin() + 65536);
  const std::string smallMagic = write("small-magic.kezb", small, 0);
  ASSERT_EQ(Run({KEZ_OPENSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", (dir_ / "stranger.pem").string()}),
            0);
  const fs::path foreign = Bundle("foreign.kezb", {"--sign", (dir_ / "stranger.pem").string()});

  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } rows[] = {
      {{"upgrade", image}, "resource 153: its SHA-256 does not match the manifest"},
      {{"upgrade", "--bundle", manifest}, "the signature does not match the manifest"},
      {{"upgrade", foreign.string()}, "which this program does not trust"},
      {{"upgrade", "--all", foreign.string()}, "which this program does not trust"},
      {{"upgrade", KEZ_RESOURCE_151_FILE}, "not a signed bundle"},
      {{"upgrade", magic}, "not a signed bundle: bad magic"},
      {{"inspect", magic}, "not a signed bundle: bad magic"},
      {{"inspect", smallMagic}, "not a signed bundle: bad magic"},
      {{"inspect", image}, "resource 153: its SHA-256 does not match the manifest"},
      {{"info", "--bundle", manifest}, "the signature does not match the manifest"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args.back());
    std::string out, err;
    EXPECT_EQ(Tool(row.args, out, err), 4) << out << err;
    EXPECT_NE(err.find(row.reason), std::string::npos) << err;
  }
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
  EXPECT_TRUE(LoggedCommands().empty());
}

// Nobody reads the FIFO: opening it to write would wait for a reader forever.
TEST_F(BundleE2eTest, AFifoNamedAsTheBundleIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "out.kezb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Run({KEZ_PACK, "bundle", "--product", "P", "--release", "1", "--package",
                 KEZ_RESOURCE_151_FILE, "--keyboard-a", KEZ_RESOURCE_152_FILE, "--keyboard-b",
                 KEZ_RESOURCE_153_FILE, "--sign", KEZ_TEST_SIGNING_KEY, "-o", fifo.string()}),
            4);
  EXPECT_NE(err_.find("not a regular file"), std::string::npos) << err_;
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(BundleE2eTest, BundleSignedWithTheOpensslCommandVerifies) {
  // The vendor's guide's steps: the manifest, openssl's signature, the bundle.
  const fs::path manifest = Bundle("manifest.json", {"--manifest-only"});
  ASSERT_EQ(Run({KEZ_OPENSSL, "dgst", "-sha256", "-sign", KEZ_TEST_SIGNING_KEY, "-out",
                 (dir_ / "manifest.sig").string(), manifest.string()}),
            0);
  ASSERT_EQ(Run({KEZ_OPENSSL, "pkey", "-in", KEZ_TEST_SIGNING_KEY, "-pubout", "-out",
                 (dir_ / "pub.pem").string()}),
            0);
  const fs::path bundle = Bundle("fw.kezb", {"--signature", (dir_ / "manifest.sig").string(),
                                             "--public-key", (dir_ / "pub.pem").string()});
  // A signature over another manifest is caught by the packer already.
  std::vector<std::string> argv{KEZ_PACK,       "bundle",
                                "--product",    "other",
                                "--release",    "1",
                                "--package",    KEZ_RESOURCE_151_FILE,
                                "--keyboard-a", KEZ_RESOURCE_152_FILE,
                                "--keyboard-b", KEZ_RESOURCE_153_FILE,
                                "-o",           (dir_ / "x.kezb").string(),
                                "--signature",  (dir_ / "manifest.sig").string(),
                                "--public-key", (dir_ / "pub.pem").string()};
  EXPECT_EQ(Run(argv), 4);
  EXPECT_NE(err_.find("does not verify"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "x.kezb"));

  std::string out, err;
  ASSERT_EQ(Tool({"inspect", "--json", bundle.string()}, out, err), 0) << out << err;
  const auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["bundle"]["signed"], true);
  EXPECT_EQ(doc["bundle"]["product"], "KEZ keyboard");
  EXPECT_EQ(doc["bundle"]["release"], "9.8.7");
  EXPECT_EQ(doc["bundle"]["devices"].size(), 2u);
  EXPECT_EQ(doc["bundle"]["resources"].size(), 3u);
  EXPECT_EQ(doc["magic_ok"], true);

  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  ASSERT_EQ(Tool({"info", "--bundle", bundle.string()}, out, err), 0) << out << err;
  EXPECT_NE(out.find("selector 2 (keyboard A): identification"), std::string::npos) << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
}

}  // namespace
