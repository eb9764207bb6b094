/*
 * Makes a signing key pair and checks a bundle against one public key. For each command an Add
 * function binds the command line to an options struct, and the matching Run function reads that
 * struct after parsing, returning 0 or, through Fail, kExitInputRefused. Results a script may want
 * go to standard output and the sentences for people to standard error, so the two can be captured
 * apart.
 */
#include "cmd_vendor.h"

#include <cstdio>
#include <iostream>

#include "bundle.h"
#include "cli_messages.h"
#include "cli_words.h"
#include "crypto.h"
#include "exit_codes.h"
#include "file_io.h"
#include "key_formats.h"
#include "text_safety.h"
#include "trust_store.h"

namespace kez::cli {
namespace {

// The whole message passes through PrintableText here, so callers can put file names and parser
// errors into it as they are.
int Fail(const std::string& message) {
  SayError(PrintableText(message));
  return kExitInputRefused;
}

// A view, not a copy: the string must outlive its use, as the key pair does in RunKeygen.
std::span<const std::uint8_t> BytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string TextOf(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Both "vendor.pem" and "vendor" give "vendor.pub.pem"; the 4 is the length of ".pem".
std::string PublicKeyPath(const std::string& privateKey) {
  const std::string stem =
      privateKey.ends_with(".pem") ? privateKey.substr(0, privateKey.size() - 4) : privateKey;
  return stem + ".pub.pem";
}

void AddKeygenOptions(CLI::App& command, KeygenOptions& o) {
  command
      .add_option("-o,--output", o.output,
                  "private key file to make (mode 0600); the public key is written beside it as "
                  "NAME.pub.pem")
      ->required();
}

int RunKeygen(const KeygenOptions& o) {
  const std::string publicPath = PublicKeyPath(o.output);
  if (IsStandardStream(o.output))
    return Fail(Say({"the private key needs a file of its own, not standard output",
                     "私钥需要单独的文件，而不是标准输出"}));
  std::string error;
  const auto pair = crypto::GenerateP256Key(error);
  if (!pair) return Fail(error);
  // The public half first: a name already taken stops the run before the
  // private key exists anywhere.
  if (!WriteNewFile(publicPath, BytesOf(pair->publicPem), 0644, error)) return Fail(error);
  // If the private key cannot be written, the public file just made is removed, so no public key
  // is left behind without its private half. The removal has its own error code, which keeps error
  // holding the reason the write failed.
  if (!WriteNewFile(o.output, BytesOf(pair->privatePem), 0600, error)) {
    std::error_code ignored;
    std::filesystem::remove(publicPath, ignored);
    return Fail(error);
  }
  // The key id is the SHA-256 of the public key's spki bytes, in hex. It is printed alone on
  // standard output, so a script can take it without parsing the sentence.
  const std::string id = crypto::HexOf(crypto::Sha256(pair->spki));
  std::cerr << Say({"wrote the private key {1} (readable by you alone: keep it secret and backed "
                    "up) and the public key {2}, which the programs that flash your bundles "
                    "trust; key id:",
                    "已写出私钥 {1}（仅本人可读：请保密并备份）和公钥 {2}（由刷写固件包的程序信任）"
                    "；密钥 id："},
                   {DisplayName(o.output, true), DisplayName(publicPath, true)})
            << "\n";
  std::printf("%s\n", id.c_str());
  return 0;
}

void AddVerifyOptions(CLI::App& command, VerifyOptions& o) {
  command
      .add_option("--key", o.key,
                  "public key (PEM) the bundle must be signed with; a NAME.scope file beside "
                  "NAME.pem limits it as the trust directory would")
      ->required();
  command.add_option("file", o.file, "the bundle to check")->required();
}

int RunVerify(const VerifyOptions& o) {
  std::string error;
  const auto pem = ReadWholeFile(o.key, 65536, error);
  if (!pem) return Fail(error);
  auto key = KeyFromPem(TextOf(*pem), o.key, error);
  if (!key) return Fail(DisplayName(o.key, false) + ": " + error);
  // The scope file takes the key's name with ".pem" replaced: "vendor.pem" looks for
  // "vendor.scope", and a name without that ending simply gets ".scope" added.
  const std::string scopePath =
      (o.key.ends_with(".pem") ? o.key.substr(0, o.key.size() - 4) : o.key) + ".scope";
  if (std::filesystem::exists(scopePath)) {
    const auto scope = ReadWholeFile(scopePath, 65536, error);
    if (!scope) return Fail(error);
    key->scope = ParsePairList(TextOf(*scope), error);
    // A scope file that is there but cannot be read or parsed stops the check; going on would
    // treat a limited key as an unlimited one.
    if (!key->scope) return Fail(DisplayName(scopePath, false) + ": " + error);
  }
  // The store holds this one key and nothing from the machine's own trust settings, so a bundle
  // that passes was signed by the key given.
  TrustStore trust;
  trust.Add(*key);
  const auto bytes = ReadWholeFile(o.file, kMaxBundleLength, error);
  if (!bytes) return Fail(error);
  VerifiedBundle bundle;
  try {
    bundle = VerifyBundle(*bytes, trust);
  } catch (const BundleError& e) {
    return Fail(DisplayName(o.file, false) + ": " + e.what());
  }
  const Manifest& m = bundle.manifest;
  // Tested after VerifyBundle, so an older bundle that fails verification is reported for that
  // failure first. One that passes is still refused here, and its details are not printed.
  if (m.format < kBundleFormatVersion)
    return Fail(Say({"{1}: bundle format {2}: the tool reads it but does not flash it; "
                     "make it again with this kez-pack",
                     "{1}：固件包格式 {2}：工具可读取但不会刷写；请用本版 kez-pack 重新生成"},
                    {DisplayName(o.file, false), std::to_string(m.format)}));
  std::printf("%s: %s %s (version %s)\n", PrintableText(DisplayName(o.file, false)).c_str(),
              PrintableText(m.product).c_str(), PrintableText(m.release).c_str(),
              m.version.c_str());
  std::printf("key id           %s\n", crypto::HexOf(bundle.keyId).c_str());
  std::printf("manifest sha256  %s\n", crypto::HexOf(bundle.manifestSha256).c_str());
  std::string devices;
  for (const DevicePair& d : m.devices) devices += (devices.empty() ? "" : " ") + PairText(d);
  std::printf("devices          %s\n", devices.c_str());
  for (const ManifestEntry& e : m.resources)
    std::printf("resource %d     %s (%u bytes)\n", e.id, crypto::HexOf(e.sha256).c_str(),
                static_cast<unsigned>(e.length));
  // Reached only when VerifyBundle did not throw and the format is current.
  std::cerr << Say({"verified: signed by this key, whole, and every resource matches its manifest",
                    "核验通过：由此密钥签名，内容完整，每个资源都与清单相符"})
            << "\n";
  return 0;
}

}  // namespace kez::cli
