// What is flashed is named, repeated and kept: the start line, the start
// event and the record name the firmware; a cut run's recovery command is
// exactly the upgrade that restores that firmware (not the embedded one);
// bundles are whole, for this product, within their key's scope and never
// silently older; and the vendor recipe of docs/vendor.md runs as written. KEZ_IAPTOOL
// trusts the tests' key (scoped to the sample package's pairs) and reads
// KEZ_TEST_TRUST_DIR; KEZ_SHIPPED_IAPTOOL trusts no key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex_writer.h"
#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using e2e::ReadBytes;
using e2e::ReadText;
using nlohmann::json;
using std::chrono::seconds;

constexpr std::size_t kStart = 0x1000;
constexpr std::size_t kEraseEnd = kStart + 0x10000;

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Every byte but the identification byte (offset 8) changed, so the image is
// still for the device's hardware generation yet matches no embedded one.
Bytes Changed(Bytes image) {
  for (std::size_t i = 0; i < image.size(); ++i)
    if (i != 8) image[i] = static_cast<std::uint8_t>(image[i] ^ 0x5A);
  return image;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

json Event(const std::string& out, const std::string& name) {
  for (const json& j : JsonLines(out))
    if (j.value("event", "") == name) return j;
  return nullptr;
}

class IdentityE2eTest : public e2e::UpgradeE2eTest {
 protected:
  void SetUp() override {
    UpgradeE2eTest::SetUp();
    std::string out, err;
    ASSERT_EQ(
        Tool({"hex2bin", KEZ_SAMPLE_DIR "/dongle.hex", (dir_ / "dongle.bin").string()}, out, err),
        0)
        << err;
    embedded_ = {ReadBytes(dir_ / "dongle.bin"), ReadBytes(KEZ_SAMPLE_DIR "/keyboard_a.bin"),
                 ReadBytes(KEZ_SAMPLE_DIR "/keyboard_b.bin")};
  }

  int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    e2e::Process p(argv, env, dir_ / "cmd.out", dir_ / "cmd.err");
    const auto code = p.Wait(seconds(60));
    out_ = p.Out();
    err_ = p.Err();
    return code.value_or(-1);
  }

  std::string Sha256(const fs::path& file) {
    EXPECT_EQ(Run({KEZ_OPENSSL, "dgst", "-sha256", "-r", file.string()}), 0) << err_;
    return out_.substr(0, 64);
  }

  // Resources 151 to 153 whose images all differ from the embedded ones,
  // packed from the sample descriptions; custom_ holds the images.
  void MakeOwnResources() {
    const fs::path own = dir_ / "own";
    fs::create_directories(own);
    custom_ = {Changed(embedded_[0]), Changed(embedded_[1]), Changed(embedded_[2])};
    std::ofstream(own / "dongle.hex", std::ios::binary)
        << kez::test::HexImage(kStart, custom_[0]) << kez::test::EofRecord();
    WriteBytes(own / "keyboard_a.bin", custom_[1]);
    WriteBytes(own / "keyboard_b.bin", custom_[2]);
    const char* images[] = {"dongle.hex", "keyboard_a.bin", "keyboard_b.bin"};
    for (int i = 0; i < 3; ++i) {
      const std::string id = std::to_string(151 + i);
      json description = json::parse(ReadText(KEZ_SAMPLE_DIR "/res_" + id + ".json"));
      description["image"] = images[i];
      std::ofstream(own / ("res_" + id + ".json")) << description.dump();
      ASSERT_EQ(Run({KEZ_PACK, (own / ("res_" + id + ".json")).string(), "-o", Own(151 + i)}), 0)
          << err_;
    }
  }
  std::string Own(int id) const {
    return (dir_ / "own" / ("res_" + std::to_string(id) + ".bin")).string();
  }

  // kez-pack bundle of `resources` (151, 152, 153 files), signed with the tests' key.
  fs::path Bundle(const std::string& name, const std::string& release,
                  const std::vector<std::string>& resources, std::vector<std::string> extra = {},
                  const std::string& product = "KEZ keyboard") {
    std::vector<std::string> argv{
        KEZ_PACK, "bundle", "--product",          product, "--release",
        release,  "--sign", KEZ_TEST_SIGNING_KEY, "-o",    (dir_ / name).string()};
    const char* flags[] = {"--package", "--keyboard-a", "--keyboard-b"};
    for (std::size_t i = 0; i < resources.size(); ++i)
      argv.insert(argv.end(), {flags[i], resources[i]});
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(Run(argv), 0) << err_;
    return dir_ / name;
  }
  fs::path StockBundle(const std::string& name, const std::string& release) {
    return Bundle(name, release,
                  {KEZ_RESOURCE_151_FILE, KEZ_RESOURCE_152_FILE, KEZ_RESOURCE_153_FILE});
  }

  // The flash of the device (its dongle, keyboard A, keyboard B) holds `images`.
  void ExpectFlash(const std::vector<Bytes>& images) {
    for (int t = 1; t <= 3; ++t)
      ExpectFlashHolds(dir_ / "flash" / ("primary." + std::to_string(t) + ".bin"), images[t - 1],
                       kEraseEnd);
  }

  // A file in the test program's trust directory, removed when the test ends.
  void Trust(const std::string& name, const std::string& text) {
    const fs::path path = fs::path(KEZ_TEST_TRUST_DIR) / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    trusted_.push_back(path);
  }
  // Whether the trust directory is taken (every directory above it must
  // belong to root or to us and be written by no one else).
  bool TrustDirectoryTaken() {
    std::string out, err;
    Tool({"keys"}, out, err);
    return err.find("refusing the trusted keys in") == std::string::npos;
  }
  void TearDown() override {
    for (const fs::path& path : trusted_) fs::remove(path);
    UpgradeE2eTest::TearDown();
  }

  std::vector<Bytes> embedded_;
  std::vector<Bytes> custom_;
  std::vector<fs::path> trusted_;
  std::string out_, err_;
};

// A run cut mid-write names the command that restores what it was writing;
// that command, run on the device as it was left, leaves the input's images
// (not the embedded ones) on every target.
TEST_F(IdentityE2eTest, RecoveryRepeatsEveryInputAndRestoresItsImages) {
  MakeOwnResources();
  const fs::path bundle = Bundle("fw.kezb", "3.0.0", {Own(151), Own(152), Own(153)});
  const struct {
    const char* name;
    std::vector<std::string> upgrade;
    std::string recovery;
    std::vector<Bytes> images;
  } rows[] = {
      {"bundle", {"upgrade", bundle.string()}, "upgrade " + bundle.string(), custom_},
      {"every file",
       {"upgrade", "--package", Own(151), "--keyboard-a", Own(152), "--keyboard-b", Own(153),
        "--allow-unsigned"},
       "upgrade --package " + Own(151) + " --keyboard-a " + Own(152) + " --keyboard-b " + Own(153) +
           " --allow-unsigned",
       custom_},
      {"keyboard A alone",
       {"upgrade", "--keyboard-a", Own(152), "--allow-unsigned"},
       "upgrade --keyboard-a " + Own(152) + " --allow-unsigned",
       {embedded_[0], custom_[1], embedded_[2]}},
  };
  const std::regex sentence(
      "keyboard A was left without complete firmware: run kez-iaptool (.+) again now, without "
      "unplugging it, and it will be recovered\\.");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ / "flash");
    fs::remove_all(dir_ / "start");
    auto sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--refuse-block", "40"});
    std::vector<std::string> cut = row.upgrade;
    cut.push_back("--json");
    std::string out, err;
    EXPECT_EQ(Tool(cut, out, err), 1) << out << err;
    ASSERT_EQ(sim->Stop(seconds(10)), 0);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(err, match, sentence)) << err;
    EXPECT_EQ(match[1].str(), row.recovery);
    const json result = Event(out, "result");
    ASSERT_TRUE(result.is_object()) << out;
    EXPECT_EQ(result["targets"][0]["recovery"], "kez-iaptool " + row.recovery) << result;

    // Plugged in again as it was left, and the named command run.
    fs::rename(dir_ / "flash", dir_ / "start");
    sim = StartDevices(KEZ_RESOURCE_151_FILE, {"--load-flash", (dir_ / "start").string()});
    std::vector<std::string> again;
    std::istringstream words(match[1].str());
    for (std::string word; words >> word;) again.push_back(word);
    EXPECT_EQ(Tool(again, out, err), 0) << out << err;
    ASSERT_EQ(sim->Stop(seconds(10)), 0);
    ExpectFlash(row.images);
  }
}

// The start line, the start event and the record line say what is flashed:
// product, release, version, key, manifest and each image's hash and origin.
TEST_F(IdentityE2eTest, StartLineEventAndRecordNameWhatIsFlashed) {
  MakeOwnResources();
  const fs::path bundle = Bundle("fw.kezb", "3.0.0 (summer)", {Own(151), Own(152), Own(153)},
                                 {"--firmware-version", "3.0.0"});
  const Bytes file = ReadBytes(bundle);
  const std::size_t manifestLength = file[12] | file[13] << 8 | file[14] << 16;
  WriteBytes(
      dir_ / "manifest.json",
      Bytes(file.begin() + 16, file.begin() + 16 + static_cast<std::ptrdiff_t>(manifestLength)));
  const std::string manifestSha = Sha256(dir_ / "manifest.json");
  ASSERT_EQ(Run({KEZ_OPENSSL, "pkey", "-in", KEZ_TEST_SIGNING_KEY, "-pubout", "-outform", "DER",
                 "-out", (dir_ / "key.der").string()}),
            0);
  const std::string keyId = Sha256(dir_ / "key.der");

  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  const fs::path record = dir_ / "record.jsonl";
  std::string out, err;
  ASSERT_EQ(Tool({"upgrade", bundle.string(), "--json", "--record", record.string()}, out, err), 0)
      << out << err;
  EXPECT_NE(err.find("firmware: KEZ keyboard 3.0.0 (summer) from " + bundle.string() +
                     ", signed by key " + keyId.substr(0, 16) +
                     "…; dongle, keyboard A, keyboard B from the bundle\n"),
            std::string::npos)
      << err;
  const json start = Event(out, "start");
  const json line = json::parse(ReadText(record));
  for (const json* j : {&start, &line["firmware"]}) {
    SCOPED_TRACE(j == &start ? "start event" : "record line");
    EXPECT_EQ((*j)["product"], "KEZ keyboard");
    EXPECT_EQ((*j)["release"], "3.0.0 (summer)");
    EXPECT_EQ((*j)["firmware_version"], "3.0.0");
    EXPECT_EQ((*j)["key_id"], keyId);
    EXPECT_EQ((*j)["manifest_sha256"], manifestSha);
    EXPECT_EQ((*j)["older"], false);
    ASSERT_EQ((*j)["images"].size(), 3u) << *j;
    const char* targets[] = {"dongle", "keyboard A", "keyboard B"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((*j)["images"][i]["target"], targets[i]);
      EXPECT_EQ((*j)["images"][i]["sha256"], Sha256(Own(151 + i)));
      EXPECT_EQ((*j)["images"][i]["from"], "bundle");
    }
  }
  EXPECT_EQ(line["tool_version"], KEZ_TOOL_VERSION);
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();

  // Another keyboard A image is another record, not the stock run's hash.
  fs::remove(record);
  sim = StartDevices(KEZ_RESOURCE_151_FILE);
  ASSERT_EQ(
      Tool({"upgrade", "--keyboard-a", Own(152), "--allow-unsigned", "--record", record.string()},
           out, err),
      0)
      << out << err;
  EXPECT_EQ(out.rfind("firmware: unsigned files (--allow-unsigned); dongle embedded; keyboard A "
                      "from " +
                          Own(152) + "; keyboard B embedded\n",
                      0),
            0u)
      << out;  // the first line, before anything is sent
  ASSERT_EQ(Tool({"upgrade", "--record", record.string()}, out, err), 0) << out << err;
  EXPECT_EQ(out.rfind("firmware: KEZ keyboard 2.1.0, embedded in this program; dongle, keyboard A, "
                      "keyboard B embedded\n",
                      0),
            0u)
      << out;
  ASSERT_EQ(sim->Stop(seconds(10)), 0) << sim->Err();
  std::istringstream lines(ReadText(record));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const json files = json::parse(first)["firmware"];
  const json stock = json::parse(second)["firmware"];
  EXPECT_EQ(files["images"][1]["sha256"], Sha256(Own(152)));
  EXPECT_EQ(files["images"][1]["from"], "file");
  EXPECT_EQ(files["images"][1]["file"], Own(152));
  EXPECT_EQ(stock["images"][1]["sha256"], Sha256(KEZ_RESOURCE_152_FILE));
  EXPECT_EQ(stock["images"][1]["from"], "embedded");
  EXPECT_EQ(stock["firmware_version"], "2.1.0");
  EXPECT_TRUE(files["firmware_version"].is_null());
}

// An older signed bundle is refused before anything is sent; --allow-older
// flashes it, and says so in the start event and the record. The trust
// directory's floor counts as the embedded firmware does.
TEST_F(IdentityE2eTest, OlderBundleIsRefusedUnlessAllowed) {
  const fs::path newer = StockBundle("new.kezb", "9.9.9");
  const fs::path older = StockBundle("old.kezb", "0.0.1");
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  std::string out, err;
  ASSERT_EQ(Tool({"upgrade", newer.string()}, out, err), 0) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  fs::remove(dir_ / "frames.log");

  sim = StartDevices(KEZ_RESOURCE_151_FILE);
  EXPECT_EQ(Tool({"upgrade", older.string(), "--json"}, out, err), 4) << out << err;
  EXPECT_EQ(Event(out, "result")["reason"], "older") << out;
  EXPECT_NE(err.find("release 0.0.1 (version 0.0.1) is older than version 2.1.0, this program's "
                     "own firmware; give --allow-older to flash it all the same"),
            std::string::npos)
      << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  EXPECT_TRUE(LoggedCommands().empty());

  sim = StartDevices(KEZ_RESOURCE_151_FILE);
  const fs::path record = dir_ / "record.jsonl";
  EXPECT_EQ(
      Tool({"upgrade", older.string(), "--allow-older", "--json", "--record", record.string()}, out,
           err),
      0)
      << out << err;
  EXPECT_NE(err.find("warning: "), std::string::npos) << err;
  EXPECT_EQ(Event(out, "start")["older"], true) << out;
  EXPECT_EQ(json::parse(ReadText(record))["firmware"]["older"], true);
  ASSERT_EQ(sim->Stop(seconds(10)), 0);

  if (!TrustDirectoryTaken()) GTEST_SKIP() << "the build tree cannot hold a trust directory";
  Trust("floors.json", R"({"KEZ keyboard": "10.0"})");
  sim = StartDevices(KEZ_RESOURCE_151_FILE);
  EXPECT_EQ(Tool({"upgrade", newer.string(), "--json"}, out, err), 4) << out << err;
  EXPECT_EQ(Event(out, "result")["reason"], "older") << out;
  EXPECT_NE(err.find("is older than version 10.0, the floor set in " KEZ_TEST_TRUST_DIR),
            std::string::npos)
      << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
}

// A bundle is whole, for this product, and within its key's scope; each
// refusal says why and nothing is sent.
TEST_F(IdentityE2eTest, PartialForeignOrOutOfScopeBundlesAreRefused) {
  EXPECT_EQ(Run({KEZ_PACK, "bundle", "--product", "KEZ keyboard", "--release", "3.0", "--package",
                 KEZ_RESOURCE_151_FILE, "--sign", KEZ_TEST_SIGNING_KEY, "-o",
                 (dir_ / "partial.kezb").string()}),
            4);
  EXPECT_NE(err_.find("the package enables keyboard A, but the bundle carries no image for it "
                      "(resource 152)"),
            std::string::npos)
      << err_;
  EXPECT_FALSE(fs::exists(dir_ / "partial.kezb"));
  EXPECT_EQ(Run({KEZ_PACK, "bundle", "--product", "KEZ keyboard", "--release", "3.0 beta",
                 "--package", KEZ_RESOURCE_151_FILE, "--keyboard-a", KEZ_RESOURCE_152_FILE,
                 "--keyboard-b", KEZ_RESOURCE_153_FILE, "--sign", KEZ_TEST_SIGNING_KEY, "-o",
                 (dir_ / "x.kezb").string()}),
            4);
  EXPECT_NE(err_.find("give --firmware-version too"), std::string::npos) << err_;

  const fs::path other = Bundle(
      "other.kezb", "3.0", {KEZ_RESOURCE_151_FILE, KEZ_RESOURCE_152_FILE, KEZ_RESOURCE_153_FILE},
      {}, "Other product");
  const fs::path wide = Bundle(
      "wide.kezb", "3.0", {KEZ_RESOURCE_151_FILE, KEZ_RESOURCE_152_FILE, KEZ_RESOURCE_153_FILE},
      {"--device", "4b45:5a01", "--device", "4b45:5a02", "--device", "1234:5678"});
  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } rows[] = {
      {{"upgrade", other.string()},
       "refused: the bundle is for \"Other product\"; this program flashes \"KEZ keyboard\""},
      {{"upgrade", wide.string()},
       "may sign only for 4b45:5a01, 4b45:5a02, but the manifest names 1234:5678"},
      {{"inspect", wide.string()}, "may sign only for"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    std::string out, err;
    EXPECT_EQ(Tool(row.args, out, err), 4) << out << err;
    EXPECT_NE(err.find(row.reason), std::string::npos) << err;
  }
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  EXPECT_TRUE(LoggedCommands().empty());
}

// A program that trusts no key says so, and shows what an untrusted bundle
// claims, marked untrusted; keys lists what a program trusts.
TEST_F(IdentityE2eTest, UntrustedBundlesAndTrustedKeysAreShown) {
  const fs::path bundle = StockBundle("fw.kezb", "3.0");
  const auto shipped = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KEZ_SHIPPED_IAPTOOL);
    return Run(args, ToolEnv());
  };
  EXPECT_EQ(shipped({"inspect", bundle.string()}), 4);
  EXPECT_NE(out_.find("UNTRUSTED: KEZ keyboard 3.0 (version 3.0)"), std::string::npos) << out_;
  EXPECT_NE(err_.find("but this program trusts no key at all: install the signer's public key "
                      "first (kez-iaptool keys says where)"),
            std::string::npos)
      << err_;
  EXPECT_EQ(shipped({"inspect", "--json", bundle.string()}), 4);
  const json doc = json::parse(out_);
  EXPECT_EQ(doc["bundle"]["trusted"], false);
  EXPECT_EQ(doc["bundle"]["product"], "KEZ keyboard");
  EXPECT_EQ(doc["refused"], true);
  EXPECT_EQ(shipped({"keys"}), 0);
  EXPECT_NE(out_.find("This program trusts no key, so it flashes no bundle. Put the signer's "
                      "public key in /etc/kez-iaptool/keys"),
            std::string::npos)
      << out_;
  EXPECT_EQ(shipped({"keys", "--json"}), 0);
  EXPECT_TRUE(json::parse(out_)["keys"].empty()) << out_;

  std::string out, err;
  ASSERT_EQ(Tool({"keys", "--json"}, out, err), 0) << err;
  const json keys = json::parse(out);
  ASSERT_EQ(keys["keys"].size(), 1u) << out;
  EXPECT_EQ(keys["keys"][0]["origin"], "built in");
  EXPECT_EQ(keys["keys"][0]["scope"], json::parse(R"([{"vendor_id":"0x4b45","product_id":"0x5a01"},
                                   {"vendor_id":"0x4b45","product_id":"0x5a02"}])"));
  EXPECT_EQ(keys["embedded"]["version"], "2.1.0");
  ASSERT_EQ(Tool({"inspect", "--json", bundle.string()}, out, err), 0) << err;
  EXPECT_EQ(json::parse(out)["bundle"]["key_id"], keys["keys"][0]["id"]);
}

// --all and --watch verify the bundle once and pin its manifest: a device's
// process handed a file that changed since refuses it.
TEST_F(IdentityE2eTest, ChildrenRefuseABundleThatChangedSinceTheRunBegan) {
  const fs::path bundle = StockBundle("fw.kezb", "3.0");
  const fs::path other = StockBundle("other.kezb", "3.1");
  std::string out, err;
  ASSERT_EQ(Tool({"inspect", "--json", other.string()}, out, err), 0) << err;
  const std::string otherManifest = json::parse(out)["bundle"]["manifest_sha256"];

  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  EXPECT_EQ(
      Tool({"upgrade", "--bundle", bundle.string(), "--pinned-manifest", otherManifest}, out, err),
      4);
  EXPECT_NE(err.find("the bundle changed since this run began"), std::string::npos) << err;
  EXPECT_TRUE(LoggedCommands().empty());
  EXPECT_EQ(Tool({"upgrade", "--all", bundle.string()}, out, err), 0) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
}

// The vendor recipe of docs/vendor.md, run as written (from a copy of the sample
// package folder, with the trust directory of the test program standing in
// for /etc/kez-iaptool/keys), then the bundle it made upgrades a device.
TEST_F(IdentityE2eTest, VendorRecipeRunsAsWritten) {
  const std::string guide = ReadText(KEZ_SOURCE_DIR "/docs/vendor.md");
  const auto marker = guide.find("<!-- vendor-recipe -->");
  ASSERT_NE(marker, std::string::npos);
  const auto begin = guide.find("```sh\n", marker) + 6;
  const auto end = guide.find("```", begin);
  std::string recipe;
  std::istringstream lines(guide.substr(begin, end - begin));
  for (std::string line; std::getline(lines, line);)
    recipe += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
  ASSERT_NE(recipe.find("kez-pack keygen"), std::string::npos) << recipe;
  if (!TrustDirectoryTaken()) GTEST_SKIP() << "the build tree cannot hold a trust directory";

  const fs::path work = dir_ / "vendor";
  const fs::path bin = dir_ / "bin";
  fs::create_directories(work / "res");
  fs::create_directories(bin);
  fs::copy(KEZ_SAMPLE_DIR, work / "res" / "package", fs::copy_options::recursive);
  fs::create_symlink(KEZ_PACK, bin / "kez-pack");
  fs::create_symlink(KEZ_IAPTOOL, bin / "kez-iaptool");
  // sudo, installing into the test program's trust directory as ourselves.
  std::ofstream(bin / "sudo") << "#!/bin/sh\n"
                                 "prev=\n"
                                 "for a; do shift\n"
                                 "  case $prev:$a in\n"
                                 "    -o:root) b=$(id -u) ;;\n"
                                 "    -g:root) b=$(id -g) ;;\n"
                                 "    *:/etc/kez-iaptool/keys/*) b=" KEZ_TEST_TRUST_DIR
                                 "/${a#/etc/kez-iaptool/keys/} ;;\n"
                                 "    *) b=$a ;;\n"
                                 "  esac\n"
                                 "  prev=$a\n"
                                 "  set -- \"$@\" \"$b\"\n"
                                 "done\n"
                                 "exec \"$@\"\n";
  fs::permissions(bin / "sudo", fs::perms::owner_all);
  trusted_.push_back(fs::path(KEZ_TEST_TRUST_DIR) / "vendor.pem");
  std::ofstream(dir_ / "recipe.sh") << "set -eu\ncd " << work.string() << "\n" << recipe;
  ASSERT_EQ(Run({"/bin/sh", (dir_ / "recipe.sh").string()},
                {"PATH=" + bin.string() + ":/usr/bin:/bin", "LC_ALL=C", "LANG=C"}),
            0)
      << recipe << out_ << err_;

  struct stat st {};
  ASSERT_EQ(::stat((work / "vendor.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string keyId = out_.substr(0, 64);
  std::string out, err;
  ASSERT_EQ(Tool({"keys", "--json"}, out, err), 0) << err;
  bool listed = false;
  const json listing = json::parse(out);
  for (const json& key : listing["keys"])
    listed |= key["id"] == keyId && key["origin"] == KEZ_TEST_TRUST_DIR "/vendor.pem";
  EXPECT_TRUE(listed) << keyId << "\n" << out;

  auto sim = StartDevices(KEZ_RESOURCE_151_FILE);
  EXPECT_EQ(Tool({"upgrade", (work / "fw-2.2.0.kezb").string()}, out, err), 0) << out << err;
  ASSERT_EQ(sim->Stop(seconds(10)), 0);
  ExpectSamplePackageFlashed();

  // verify checks against the one key it is given.
  EXPECT_EQ(Run({KEZ_PACK, "verify", "--key", (work / "vendor.pub.pem").string(),
                 (work / "fw-2.2.0.kezb").string()}),
            0)
      << err_;
  EXPECT_NE(out_.find("KEZ keyboard 2.2.0 (version 2.2.0)"), std::string::npos) << out_;
  ASSERT_EQ(Run({KEZ_OPENSSL, "pkey", "-in", KEZ_TEST_SIGNING_KEY, "-pubout", "-out",
                 (dir_ / "tests.pub.pem").string()}),
            0);
  EXPECT_EQ(Run({KEZ_PACK, "verify", "--key", (dir_ / "tests.pub.pem").string(),
                 (work / "fw-2.2.0.kezb").string()}),
            4);
  EXPECT_NE(err_.find("does not trust"), std::string::npos) << err_;
  // keygen never overwrites a key.
  EXPECT_EQ(Run({KEZ_PACK, "keygen", "-o", (work / "vendor.pem").string()}), 4);
  EXPECT_NE(err_.find("already exists"), std::string::npos) << err_;
}

}  // namespace
