/*
 * Builds a signed firmware bundle from resource files. AddBundleOptions ties the command line to a
 * BundleOptions, and RunBundle turns that into a manifest, checks it against the package, then
 * signs it or takes a signature made elsewhere. One encoding of the manifest is used for signing,
 * verifying and bundling, so all three see the same bytes. Output is written only after every
 * check has passed, and any refusal leaves through Fail with its exit code.
 */
#include "cmd_bundle.h"

#include <iostream>
#include <map>

#include "cli_messages.h"
#include "cli_words.h"
#include "exit_codes.h"
#include "file_io.h"
#include "bundle.h"
#include "crypto.h"
#include "firmware_version.h"
#include "key_formats.h"
#include "package_header.h"
#include "resources.h"
#include "unscramble.h"
#include "text_safety.h"

namespace kez::cli {
namespace {

int Fail(const std::string& message) {
  SayError(PrintableText(message));
  return kExitInputRefused;
}

std::optional<DevicePair> ParsePair(const std::string& text) {
  unsigned vid = 0, pid = 0;
  char tail = 0;
  // The extra %c detects trailing text: "4b45:5a11" converts 2 fields, "4b45:5a11x" converts 3 and
  // "4b45" only 1. The range test then keeps the casts to 16 bits from cutting digits off.
  if (std::sscanf(text.c_str(), "%x:%x%c", &vid, &pid, &tail) != 2 || vid > 0xFFFF || pid > 0xFFFF)
    return std::nullopt;
  return DevicePair{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
}

}  // namespace

// The options write straight into o, so it must outlive the parsing.
void AddBundleOptions(CLI::App& command, BundleOptions& o) {
  command.add_option("--product", o.product, "product name the bundle is for (text)")->required();
  command.add_option("--release", o.release, "release of the firmware, as people name it (text)")
      ->required();
  command.add_option("--firmware-version", o.version,
                     "version the tool compares to refuse older firmware: dotted numbers such as "
                     "2.1.0 (default: --release, when it is one)");
  command.add_option("--package", o.package, "package resource (151), as kez-pack writes it");
  command.add_option("--keyboard-a", o.keyboardA, "keyboard A resource (152)");
  command.add_option("--keyboard-b", o.keyboardB, "keyboard B resource (153)");
  command.add_option("--device", o.devices,
                     "identifier pair VID:PID (hex) the bundle is for; repeatable (default: the "
                     "package's two pairs)");
  command.add_option("-o,--output", o.output, "bundle (or manifest) file to write")->required();
  CLI::Option* sign =
      command.add_option("--sign", o.signKey, "sign with this P-256 private key (PEM)");
  CLI::Option* signature = command.add_option(
      "--signature", o.signature,
      "a DER signature of the manifest made elsewhere (openssl dgst -sha256 -sign)");
  CLI::Option* pub =
      command.add_option("--public-key", o.publicKey, "the public key (PEM) of --signature");
  CLI::Option* manifest = command.add_flag("--manifest-only", o.manifestOnly,
                                           "write only the manifest, for signing elsewhere");
  // --signature and --public-key must come together, and --sign, --signature and --manifest-only
  // shut one another out. The case where none of the three is given cannot be said here and is
  // left to RunBundle.
  signature->needs(pub);
  pub->needs(signature);
  sign->excludes(signature)->excludes(manifest);
  signature->excludes(manifest);
}

int RunBundle(const BundleOptions& o) {
  if (o.signKey.empty() && o.signature.empty() && !o.manifestOnly)
    return Fail(
        Say({"give --sign KEY, --signature SIG with --public-key PUB, or --manifest-only",
             "请给出 --sign KEY、--signature SIG 加 --public-key PUB，或 --manifest-only"}));
  Manifest m;
  m.product = o.product;
  m.release = o.release;
  m.version = o.version.empty() ? o.release : o.version;
  // The version may have come from either option, so the message names the one the user has to
  // change.
  if (!FirmwareVersion::Parse(m.version))
    return Fail(o.version.empty()
                    ? Say({"--release {1} is not dotted numbers (2.1.0): give --firmware-version "
                           "too, the version the tool compares",
                           "--release {1} 不是点分数字（如 2.1.0）：请另给 --firmware-version，"
                           "即工具比较的版本"},
                          {o.release})
                    : Say({"--firmware-version {1}: not dotted numbers such as 2.1.0",
                           "--firmware-version {1}：不是点分数字（如 2.1.0）"},
                          {o.version}));
  std::vector<std::vector<std::uint8_t>> resources;
  std::map<int, std::vector<std::uint8_t>> byId;
  std::string error;
  // The fixed order, package, keyboard A, keyboard B, is kept in both m.resources and resources,
  // so entry and bytes line up by position. Files not given are skipped.
  for (const auto& [path, id] :
       {std::pair{&o.package, kPackageResourceId}, std::pair{&o.keyboardA, kKeyboardAResourceId},
        std::pair{&o.keyboardB, kKeyboardBResourceId}}) {
    if (path->empty()) continue;
    auto bytes = ReadWholeFile(*path, kImageBufferSize, error);
    if (!bytes) return Fail(error);
    if (bytes->empty())
      return Fail(Say({"{1}: empty", "{1}：文件为空"}, {DisplayName(*path, false)}));
    // Size and hash, and the copy for byId, must be taken before the bytes are moved into
    // resources, which leaves *bytes without its content.
    m.resources.push_back({id, static_cast<std::uint32_t>(bytes->size()), crypto::Sha256(*bytes)});
    byId[id] = *bytes;
    resources.push_back(std::move(*bytes));
  }
  // A bundle carries every image its package enables, so nothing it flashes
  // comes from whichever program reads it.
  try {
    CheckWhole(byId);
  } catch (const BundleError& e) {
    return Fail(e.what());
  }

  for (const std::string& text : o.devices) {
    const auto pair = ParsePair(text);
    if (!pair)
      return Fail(Say({"--device {1}: not VID:PID in hex (4b45:5a11)",
                       "--device {1}：不是十六进制的 VID:PID（如 4b45:5a11）"},
                      {text}));
    m.devices.push_back(*pair);
  }
  if (!o.package.empty()) {
    // Works on a zero-filled copy of full buffer size, since Unscramble changes its argument in
    // place; the bundle still carries the bytes as read. The package is read first, so it is
    // resources.front() whenever its path is given. The copy fits only as long as the read above
    // keeps to kImageBufferSize.
    std::vector<std::uint8_t> plain(kImageBufferSize, 0);
    std::copy(resources.front().begin(), resources.front().end(), plain.begin());
    Unscramble(plain);
    const PackageHeader h = *ReadHeader(plain);
    if (!h.HasMagic())
      return Fail(Say({"{1}: not a package (bad Magic after unscrambling)",
                       "{1}：不是升级包（解扰后的 Magic 不对）"},
                      {DisplayName(o.package, false)}));
    const DevicePair own[] = {{h.settings.PrimaryVid, h.settings.PrimaryPid},
                              {h.settings.SecondaryVid, h.settings.SecondaryPid}};
    // Without --device the package's pairs become the list, a repeated pair going in once. With
    // --device both pairs must be among those named, while additional devices may be listed.
    for (const DevicePair& pair : own) {
      if (o.devices.empty()) {
        if (std::find(m.devices.begin(), m.devices.end(), pair) == m.devices.end())
          m.devices.push_back(pair);
      } else if (std::find(m.devices.begin(), m.devices.end(), pair) == m.devices.end()) {
        return Fail(Say({"the package looks for {1}, which no --device names",
                         "升级包查找的是 {1}，但没有哪个 --device 给出它"},
                        {PairText(pair)}));
      }
    }
  }
  if (m.devices.empty())
    return Fail(Say({"without --package, name the devices with --device VID:PID",
                     "没有 --package 时，请用 --device VID:PID 指定设备"}));

  const std::vector<std::uint8_t> manifestBytes = EncodeManifest(m);
  try {
    // Called only for what it throws; the parsed result is dropped.
    ParseManifest(manifestBytes);  // the same checks the tool makes (texts, counts)
  } catch (const BundleError& e) {
    return Fail(e.what());
  }
  // Stops before any key is read. A later run with --signature encodes the manifest again from its
  // options and files, so these must be the same for the signature to verify.
  if (o.manifestOnly) {
    if (!WriteFileAtomically(o.output, manifestBytes, error)) return Fail(error);
    if (!Quiet())
      std::cerr << Say({"wrote the manifest {1}; sign it with: openssl dgst -sha256 -sign KEY.pem "
                        "-out SIG.der {1}",
                        "已写出清单 {1}；可用以下命令签名：openssl dgst -sha256 -sign KEY.pem -out "
                        "SIG.der {1}"},
                       {DisplayName(o.output, true)})
                << "\n";
    return 0;
  }

  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> spki;
  // Both branches leave the same two things: a signature and the public key in SPKI form. From
  // there on it makes no difference where the signing was done.
  if (!o.signKey.empty()) {
    const auto key = ReadWholeFile(o.signKey, 65536, error);
    if (!key) return Fail(error);
    auto made = crypto::SignP256Sha256(
        std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), manifestBytes,
        error);
    if (!made) return Fail(DisplayName(o.signKey, false) + ": " + error);
    signature = std::move(made->signature);
    spki = std::move(made->spki);
  } else {
    auto sig = ReadWholeFile(o.signature, 4096, error);
    if (!sig) return Fail(error);
    const auto pem = ReadWholeFile(o.publicKey, 65536, error);
    if (!pem) return Fail(error);
    auto key = KeyFromPem(std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()),
                          o.publicKey, error);
    if (!key) return Fail(DisplayName(o.publicKey, false) + ": " + error);
    signature = std::move(*sig);
    spki = std::move(key->spki);
  }
  // A signature over other bytes (another manifest) is caught here, not by
  // the tool on the bench.
  if (crypto::VerifyP256Sha256(spki, manifestBytes, signature) != crypto::Verdict::Valid)
    return Fail(Say({"the signature does not verify over this manifest with this key",
                     "用此密钥无法验证该清单上的签名"}));

  // The key's identifier is the SHA-256 of its SPKI bytes, so the same key has the same identifier
  // in either branch.
  const KeyId keyId = crypto::Sha256(spki);
  // The spans only point into resources, which must stay unchanged until EncodeBundle returns.
  std::vector<std::span<const std::uint8_t>> spans(resources.begin(), resources.end());
  const auto bundle = EncodeBundle(manifestBytes, keyId, signature, spans);
  if (!WriteFileAtomically(o.output, bundle, error)) return Fail(error);
  if (!Quiet())
    std::cerr << Say({"bundled {1} ({2} bytes), signed by key {3}",
                      "已生成固件包 {1}（{2} 字节），签名密钥 {3}"},
                     {DisplayName(o.output, true), std::to_string(bundle.size()),
                      crypto::HexOf(keyId)})
              << "\n";
  return 0;
}

}  // namespace kez::cli
