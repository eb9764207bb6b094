#include "cmd_bundle.h"

#include <iostream>

#include "exit_codes.h"
#include "file_io.h"
#include "package/bundle.h"
#include "package/crypto/crypto.h"
#include "package/crypto/key_formats.h"
#include "package/package_header.h"
#include "package/resources.h"
#include "package/unscramble.h"
#include "text_safety.h"

namespace kez::cli {
namespace {

int Fail(const std::string& message) {
  std::cerr << "bundle: error: " << PrintableText(message) << "\n";
  return kExitInputRefused;
}

std::optional<DevicePair> ParsePair(const std::string& text) {
  unsigned vid = 0, pid = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%x:%x%c", &vid, &pid, &tail) != 2 || vid > 0xFFFF || pid > 0xFFFF)
    return std::nullopt;
  return DevicePair{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
}

}  // namespace

void AddBundleOptions(CLI::App& command, BundleOptions& o) {
  command.add_option("--product", o.product, "product name the bundle is for (text)")->required();
  command.add_option("--release", o.release, "release version of the firmware (text)")->required();
  command.add_option("--package", o.package, "package resource (151), as kez-pack writes it");
  command.add_option("--keyboard-a", o.keyboardA, "keyboard A resource (152)");
  command.add_option("--keyboard-b", o.keyboardB, "keyboard B resource (153)");
  command.add_option("--device", o.devices,
                     "identifier pair VID:PID (hex) the bundle is for; repeatable (default: the "
                     "package's two pairs)");
  command.add_option("-o,--output", o.output, "bundle (or manifest) file to write")->required();
  CLI::Option* sign = command.add_option("--sign", o.signKey, "sign with this P-256 private key (PEM)");
  CLI::Option* signature = command.add_option(
      "--signature", o.signature, "a DER signature of the manifest made elsewhere (openssl dgst -sha256 -sign)");
  CLI::Option* pub = command.add_option("--public-key", o.publicKey, "the public key (PEM) of --signature");
  CLI::Option* manifest = command.add_flag("--manifest-only", o.manifestOnly,
                                           "write only the manifest, for signing elsewhere");
  signature->needs(pub);
  pub->needs(signature);
  sign->excludes(signature)->excludes(manifest);
  signature->excludes(manifest);
}

int RunBundle(const BundleOptions& o) {
  if (o.signKey.empty() && o.signature.empty() && !o.manifestOnly)
    return Fail("give --sign KEY, --signature SIG with --public-key PUB, or --manifest-only");
  Manifest m;
  m.product = o.product;
  m.release = o.release;
  std::vector<std::vector<std::uint8_t>> resources;
  std::string error;
  for (const auto& [path, id] : {std::pair{&o.package, kPackageResourceId},
                                 std::pair{&o.keyboardA, kKeyboardAResourceId},
                                 std::pair{&o.keyboardB, kKeyboardBResourceId}}) {
    if (path->empty()) continue;
    auto bytes = ReadWholeFile(*path, kImageBufferSize, error);
    if (!bytes) return Fail(error);
    if (bytes->empty()) return Fail(DisplayName(*path, false) + ": empty");
    m.resources.push_back({id, static_cast<std::uint32_t>(bytes->size()), crypto::Sha256(*bytes)});
    resources.push_back(std::move(*bytes));
  }
  if (m.resources.empty()) return Fail("give at least one of --package, --keyboard-a, --keyboard-b");

  for (const std::string& text : o.devices) {
    const auto pair = ParsePair(text);
    if (!pair) return Fail("--device " + text + ": not VID:PID in hex (4b45:5a11)");
    m.devices.push_back(*pair);
  }
  if (!o.package.empty()) {
    std::vector<std::uint8_t> plain(kImageBufferSize, 0);
    std::copy(resources.front().begin(), resources.front().end(), plain.begin());
    Unscramble(plain);
    const PackageHeader h = *ReadHeader(plain);
    if (!h.HasMagic()) return Fail(DisplayName(o.package, false) + ": not a package (bad Magic after unscrambling)");
    const DevicePair own[] = {{h.settings.PrimaryVid, h.settings.PrimaryPid},
                              {h.settings.SecondaryVid, h.settings.SecondaryPid}};
    for (const DevicePair& pair : own) {
      if (o.devices.empty()) {
        if (std::find(m.devices.begin(), m.devices.end(), pair) == m.devices.end()) m.devices.push_back(pair);
      } else if (std::find(m.devices.begin(), m.devices.end(), pair) == m.devices.end()) {
        return Fail("the package looks for " + PairText(pair) + ", which no --device names");
      }
    }
  }
  if (m.devices.empty()) return Fail("without --package, name the devices with --device VID:PID");

  const std::vector<std::uint8_t> manifestBytes = EncodeManifest(m);
  try {
    ParseManifest(manifestBytes);  // the same checks the tool makes (texts, counts)
  } catch (const BundleError& e) {
    return Fail(e.what());
  }
  if (o.manifestOnly) {
    if (!WriteFileAtomically(o.output, manifestBytes, error)) return Fail(error);
    std::cerr << "wrote the manifest " << DisplayName(o.output, true) << "; sign it with: openssl dgst -sha256 -sign KEY.pem -out SIG.der " << DisplayName(o.output, true) << "\n";
    return 0;
  }

  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> spki;
  if (!o.signKey.empty()) {
    const auto key = ReadWholeFile(o.signKey, 65536, error);
    if (!key) return Fail(error);
    auto made = crypto::SignP256Sha256(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()),
                                       manifestBytes, error);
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
    return Fail("the signature does not verify over this manifest with this key");

  const KeyId keyId = crypto::Sha256(spki);
  std::vector<std::span<const std::uint8_t>> spans(resources.begin(), resources.end());
  const auto bundle = EncodeBundle(manifestBytes, keyId, signature, spans);
  if (!WriteFileAtomically(o.output, bundle, error)) return Fail(error);
  std::cerr << "bundled " << DisplayName(o.output, true) << " (" << bundle.size()
            << " bytes), signed by key " << crypto::HexOf(keyId) << "\n";
  return 0;
}

}  // namespace kez::cli
