/*
 * Turns a command's firmware options into one Firmware: resources laid over the embedded ones, an
 * identity that describes them, and the arguments that repeat the same choice. LoadFirmware is the
 * centre. A bundle goes through ReadFirmwareFile and is verified against ProgramTrust, plain files
 * are read one by one, and with neither the base resources stay as they are. A refusal is an empty
 * return with `error` filled in. The identity is filled in once the resources are in place,
 * because image hashes and origins are worked out from the finished overlay. The summary and JSON
 * functions at the end only format an identity or a manifest and decide nothing.
 */
#include "firmware_source.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>

#include "built_in_keys.h"
#include "cli_messages.h"
#include "cli_words.h"
#include "device_select.h"
#include "file_io.h"
#include "firmware_version.h"
#include "key_formats.h"
#include "package_header.h"
#include "package_loader.h"
#include "package_refusals.h"
#include "package_state.h"
#include "reasons.h"
#include "targets.h"
#include "text_safety.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kez::cli {
namespace {

using Json = nlohmann::ordered_json;

// A bundle whose magic was damaged: too long for any resource, or a bundle's
// header and manifest behind other first bytes. Said as such, rather than
// judged as the plain resource it cannot be.
bool DamagedBundle(std::span<const std::uint8_t> bytes) {
  // Files over kImageBufferSize stop here, so whatever ReadFirmwareFile later hands out as plain
  // bytes fits the image buffer, although it reads up to kMaxBundleLength.
  if (bytes.size() > kImageBufferSize) return true;
  constexpr std::size_t kHeader = 16;
  // Keeps the reads at offsets 8 and 12 and the look at byte 16 inside the span, and keeps the
  // subtraction below from wrapping.
  if (bytes.size() <= kHeader) return false;
  const std::uint32_t format = ReadU32(bytes.data() + 8);
  const std::uint32_t manifestLength = ReadU32(bytes.data() + 12);
  // At least one byte must follow the manifest, hence the strict comparison. With format 2 and a
  // manifest length of 400, a 1000-byte file leaves 984 after the header, more than 400, so it
  // counts as damaged if byte 16 is '{'. With a manifest length of 984 it does not.
  return format > 0 && format < 256 && manifestLength > 0 && manifestLength <= kMaxManifestLength &&
         bytes.size() - kHeader > manifestLength && bytes[kHeader] == '{';
}

// Both numbers must match within the same entry; a vid from one entry and a pid from another do
// not count.
bool Lists(const Manifest& m, std::uint16_t vid, std::uint16_t pid) {
  for (const DevicePair& d : m.devices)
    if (d.vid == vid && d.pid == pid) return true;
  return false;
}

// The targets byte of the package in `resources`; nothing when it does not load.
std::optional<std::uint8_t> EnabledTargets(const ResourceProvider& resources) {
  const auto header = PeekHeader(resources, kPackageResourceId);
  if (!header) return std::nullopt;
  return header->targets;
}

// Each enabled target's image: its resource's hash and where `from(id)` says
// it comes from.
std::vector<TargetImage> ImagesOf(const ResourceProvider& resources,
                                  const std::function<TargetImage(int)>& from) {
  // Stays empty when the package header cannot be read; IdentityLine then leaves out the part
  // about where images come from.
  std::vector<TargetImage> images;
  const auto targets = EnabledTargets(resources);
  if (!targets) return images;
  for (const TargetInfo* t : TargetsBySelector()) {
    // The targets byte is a bit set: a target whose packageBit is clear is not part of this
    // package and gets no entry.
    if (!(*targets & t->packageBit)) continue;
    TargetImage image = from(t->resourceId);
    image.target = t->label;
    image.resource = t->resourceId;
    // OverlayResources gives no known hash for a replaced id, so a bundle's or file's image is
    // hashed from its actual bytes and never reported under the embedded image's hash. If there
    // are no bytes either, sha256 stays empty and shows as null in JSON.
    if (const auto known = resources.KnownSha256(t->resourceId))
      image.sha256 = crypto::HexOf(*known);
    else if (const auto bytes = resources.Find(t->resourceId))
      image.sha256 = crypto::HexOf(crypto::Sha256(*bytes));
    images.push_back(std::move(image));
  }
  return images;
}

// "dongle, keyboard A from the bundle; keyboard B embedded"
std::string WhereImagesComeFrom(const std::vector<TargetImage>& images) {
  std::string text;
  for (std::size_t i = 0; i < images.size();) {
    // Only neighbours with the same origin and file are joined, which keeps the target order.
    // Dongle from the bundle, keyboard A embedded and keyboard B from the bundle give three parts,
    // not two. The inner loop always accepts image i itself, so j ends past i and the outer loop
    // moves on.
    std::size_t j = i;
    std::string names;
    while (j < images.size() && images[j].from == images[i].from &&
           images[j].file == images[i].file) {
      names += (names.empty() ? "" : ", ") + std::string(images[j].target);
      ++j;
    }
    const TargetImage& image = images[i];
    const std::string where = image.from == "bundle" ? Say({"from the bundle", "来自固件包"})
                              : image.from == "file"
                                  ? Say({"from {1}", "来自 {1}"}, {PrintableText(image.file)})
                                  : Say({"embedded", "内置于本程序"});
    text += (text.empty() ? "" : "; ") + names + " " + where;
    i = j;
  }
  return text;
}

// A path as the first word after "upgrade": never taken for an option.
std::string PathWord(const std::string& path) {
  // "-fw.kezb" becomes "./-fw.kezb", the same file without the leading dash. A lone "-" is left
  // alone, since it stands for standard input and "./-" would name a file.
  if (path.size() > 1 && path[0] == '-') return CommandWord("./" + path);
  return CommandWord(path);
}

}  // namespace

const char* EmbeddedProduct() { return KEZ_FIRMWARE_PRODUCT; }
const char* EmbeddedRelease() { return KEZ_FIRMWARE_RELEASE; }
// Must be a version FirmwareVersion::Parse accepts: LoadFirmware dereferences the parsed result as
// the starting floor.
const char* EmbeddedVersion() { return KEZ_FIRMWARE_VERSION; }

// CLI11 keeps references to the fields of `options` and writes them while parsing, so `options`
// must outlive the parse.
void AddFirmwareOptions(CLI::App& cmd, FirmwareOptions& options) {
  CLI::Option* file =
      cmd.add_option("file", options.bundle, "Signed firmware bundle to upgrade with");
  // Shares options.bundle with the positional FILE. The exclusion below makes giving both an
  // error, so that one cannot silently replace the other.
  CLI::Option* bundle =
      cmd.add_option("--bundle", options.bundle, "Signed firmware bundle (same as FILE)");
  file->excludes(bundle);
  // The tuples hold pointers to the fields, so that add_option binds to the caller's strings and
  // not to copies in this temporary list.
  for (auto [flag, target, help] :
       {std::tuple{"--package", &options.package,
                   "Unsigned package resource file (as resource 151) instead of the embedded one; "
                   "needs --allow-unsigned"},
        std::tuple{
            "--keyboard-a", &options.keyboardA,
            "Unsigned keyboard A image resource file (as resource 152); needs --allow-unsigned"},
        std::tuple{
            "--keyboard-b", &options.keyboardB,
            "Unsigned keyboard B image resource file (as resource 153); needs --allow-unsigned"}}) {
    CLI::Option* plain = cmd.add_option(flag, *target, help);
    plain->excludes(file);
    plain->excludes(bundle);
  }
  cmd.add_flag("--allow-unsigned", options.allowUnsigned,
               "Flash plain package and image files, whose origin nothing checks (a warning is "
               "printed first)");
  cmd.add_flag("--allow-older", options.allowOlder,
               "Flash a bundle older than the program's own firmware or the trust directory's "
               "floor for its product (a warning is printed first)");
  // Given by --all and --watch to each device's process, never by people.
  cmd.add_option("--pinned-manifest", options.pinnedManifest)->group("");
}

const char* TrustDirectory() { return BuiltInTrustDirectory(); }

const TrustStore& ProgramTrust() {
  // A function-local static is built on the first call and only then, even with several threads,
  // so the warnings about refused keys are not repeated by later calls.
  static const TrustStore store = [] {
    TrustStore s;
    const auto warn = [](const std::string& text) { SayWarning(PrintableText(text)); };
    AddBuiltInKeys(s, BuiltInTrustedKeys(), warn);
    // An empty string means there is no trust directory on this system; the store then holds just
    // the built-in keys.
    if (*BuiltInTrustDirectory() != '\0')
      AddDirectoryKeys(s, BuiltInTrustDirectory(), BuiltInTrustOwner(), warn);
    return s;
  }();
  return store;
}

// A returned value is not yet success: with an untrusted signer the result holds `untrusted` and
// `error` is set as well. Callers must look at `untrusted` first. Otherwise either `bundle` is set
// and `bytes` is empty, or `bytes` holds a plain file.
std::optional<FirmwareFile> ReadFirmwareFile(const std::string& path, std::string& error) {
  auto bytes = ReadWholeFile(path, kMaxBundleLength, error);
  if (!bytes) return std::nullopt;
  FirmwareFile out;
  if (LooksLikeBundle(*bytes)) {
    // Handlers are tried in order, so the unknown-signer case stands before the general
    // BundleError; it alone may still return a manifest to show.
    try {
      out.bundle = VerifyBundle(*bytes, ProgramTrust());
    } catch (const UntrustedKeyError& e) {
      error = DisplayName(path, false) + ": refused: " + e.what();
      // The hint about installing a key is added only when the store is empty; with some keys
      // present, the plain refusal is enough.
      if (ProgramTrust().Keys().empty()) {
        error +=
            Say({": install the signer's public key first (kez-iaptool keys says where); "
                 "--allow-unsigned is for plain files, not for bundles",
                 "：请先安装签名者的公钥（kez-iaptool keys 说明放在哪里）；"
                 "--allow-unsigned 只用于未签名的文件，不用于固件包"});
      }
      // Reading the unverified manifest can fail as well. That second error is dropped on purpose:
      // `error` keeps the untrusted-key refusal, and the function returns nothing.
      try {
        out.untrusted = ReadManifestUnverified(*bytes);
        out.bytes.clear();
        return out;
      } catch (const BundleError&) {
      }
      return std::nullopt;
    } catch (const BundleError& e) {
      error = DisplayName(path, false) + ": refused: " + e.what();
      return std::nullopt;
    }
    return out;
  }
  // Comes after the magic check, so just files that do not look like a bundle reach it. Without it
  // a bundle with a damaged start would be passed on as plain bytes.
  if (DamagedBundle(*bytes)) {
    error = DisplayName(path, false) + ": refused: not a signed bundle: bad magic";
    return std::nullopt;
  }
  out.bytes = std::move(*bytes);
  return out;
}

// Leaves `images` empty and `older` false; LoadFirmware and BundleJson fill in what they need.
FirmwareIdentity BundleIdentity(const VerifiedBundle& b, const std::string& path) {
  FirmwareIdentity id;
  id.origin = "bundle";
  id.product = b.manifest.product;
  id.release = b.manifest.release;
  id.version = b.manifest.version;
  id.keyId = crypto::HexOf(b.keyId);
  id.keyOrigin = b.keyOrigin;
  id.manifestSha256 = crypto::HexOf(b.manifestSha256);
  id.source = DisplayName(path, false);
  return id;
}

std::optional<Firmware> LoadFirmware(const FirmwareOptions& options, const ResourceProvider& base,
                                     std::string& error, std::string* reasonWord) {
  // The overlay keeps a reference to `base`, so `base` must outlive the returned Firmware.
  Firmware fw(base);
  // This branch always returns, so the plain file options are not looked at once a bundle is
  // named.
  if (!options.bundle.empty()) {
    const std::string name = DisplayName(options.bundle, false);
    auto file = ReadFirmwareFile(options.bundle, error);
    if (file && file->untrusted) return std::nullopt;  // `error` says why
    if (!file) return std::nullopt;
    if (!file->bundle) {
      error = Say(
          {"{1}: not a signed bundle (a plain package file needs --package and --allow-unsigned)",
           "{1}：不是签名的固件包（未签名的升级包文件需用 --package 并加 --allow-unsigned）"},
          {name});
      return std::nullopt;
    }
    // `bundle` and `m` refer into `file`; they are valid for use until the bundle is moved into
    // `fw` near the end of this branch.
    VerifiedBundle& bundle = *file->bundle;
    const Manifest& m = bundle.manifest;
    fw.identity = BundleIdentity(bundle, options.bundle);
    if (options.flashing) {
      // A format-1 bundle has no version to hold against older firmware and
      // may leave targets to this program's own images.
      if (m.format < 2) {
        error = Say({"{1}: refused: bundle format 1 names no version and need not carry every "
                     "target's image; make it again with this kez-pack",
                     "{1}：已拒绝：格式 1 的固件包没有版本号，也不一定包含每个目标的映像；"
                     "请用本版 kez-pack 重新生成"},
                    {name});
        return std::nullopt;
      }
      // Both sides come from HexOf over the manifest hash: the parent run passes its own
      // identity.manifestSha256 through childArgs. This stops devices of one run from getting
      // different firmware when the file is replaced in between.
      if (!options.pinnedManifest.empty() && options.pinnedManifest != fw.identity.manifestSha256) {
        error = Say({"{1}: refused: the bundle changed since this run began (its manifest is not "
                     "the one verified then)",
                     "{1}：已拒绝：固件包在本次运行开始后被更改（其清单不再是开始时核验的那份）"},
                    {name});
        return std::nullopt;
      }
      if (m.product != EmbeddedProduct()) {
        error = Say({"{1}: refused: the bundle is for \"{2}\"; this program flashes \"{3}\"",
                     "{1}：已拒绝：该固件包用于“{2}”；本程序刷写的是“{3}”"},
                    {name, PrintableText(m.product), EmbeddedProduct()});
        return std::nullopt;
      }
      // The newest of the program's own firmware and the trust directory's
      // floor for the product: a signed old release must not roll a device back.
      const auto version = FirmwareVersion::Parse(m.version);
      // The floor starts at the embedded version and can only be raised by the trust directory.
      // With 2.1.0 embedded and a floor of 2.3.0, a 2.2.0 bundle is older and needs --allow-older;
      // without that floor it passes. A version equal to the floor passes too.
      auto floor = *FirmwareVersion::Parse(EmbeddedVersion());
      std::string floorWhat = Say({"this program's own firmware", "本程序内置的固件"});
      if (const auto trusted = ProgramTrust().Floor(m.product); trusted && floor < *trusted) {
        floor = *trusted;
        floorWhat = Say({"the floor set in {1}", "{1} 中设定的下限"}, {TrustDirectory()});
      }
      if (version && *version < floor) {
        const std::string why =
            Say({"{1}: release {2} (version {3}) is older than version {4}, {5}",
                 "{1}：版本 {2}（{3}）早于{5}的版本 {4}"},
                {name, PrintableText(m.release), m.version, floor.Text(), floorWhat});
        if (!options.allowOlder) {
          error = why + Say({"; give --allow-older to flash it all the same",
                             "；如确需刷写，请加 --allow-older"});
          // Set for this refusal alone; after the others the caller's word stays untouched, and a
          // null pointer is allowed.
          if (reasonWord != nullptr) *reasonWord = reason::kOlder;
          return std::nullopt;
        }
        // Carried in the identity so that reports made from it show the override was used, not
        // just permitted.
        fw.identity.older = true;
        SayWarning(
            Say({"{1}: flashing it all the same (--allow-older)", "{1}：仍将刷写（--allow-older）"},
                {PrintableText(why)}));
      }
    }
    // Each resource is refused here, with the bundle named, as inspect would
    // refuse it, rather than by the run's own words once it reaches it.
    for (const auto& [id, bytes] : bundle.resources) {
      if (const auto refusal = ResourceRefusal(bytes, false)) {
        error = name + " (resource " + std::to_string(id) + "): " + *refusal;
        return std::nullopt;
      }
    }
    // Runs after each resource has passed the check above. The bytes are moved, not copied, so
    // from here they are reached through fw.resources; the emptied entries are then cleared, and
    // fw.bundle keeps the manifest and key details.
    for (auto& [id, bytes] : bundle.resources) fw.resources.Replace(id, std::move(bytes));
    bundle.resources.clear();
    // The signer named the devices it is for; the package (its own, or the
    // embedded one) must look for those and no others.
    if (const auto ids = ReadPackageIds(fw.resources)) {
      // Read through the overlay, so the ids are those of the package that will really be used.
      // Both pairs must be listed: a manifest naming just the primary one is refused.
      if (!Lists(m, ids->primaryVid, ids->primaryPid) ||
          !Lists(m, ids->secondaryVid, ids->secondaryPid)) {
        error = name + ": refused: the package looks for " +
                PairText({ids->primaryVid, ids->primaryPid}) + " and " +
                PairText({ids->secondaryVid, ids->secondaryPid}) +
                ", which the signed manifest does not list";
        return std::nullopt;
      }
    }
    // The manifest decides the origin: an id it does not list was not replaced, so the overlay
    // serves the embedded image for it.
    fw.identity.images = ImagesOf(fw.resources, [&](int id) {
      TargetImage image;
      image.from = std::any_of(m.resources.begin(), m.resources.end(),
                               [&](const ManifestEntry& e) { return e.id == id; })
                       ? "bundle"
                       : "embedded";
      return image;
    });
    // Moved only now because the image lambda above still reads the manifest through `m`.
    fw.bundle = std::move(file->bundle);
    fw.origin = "bundle";
    // Arguments for a child process are passed as they are, while the recovery command is text for
    // a shell and needs quoting. The pin goes to the child alone; a person repeating the command
    // later gives no pin.
    fw.childArgs = {"--bundle", options.bundle, "--pinned-manifest", fw.identity.manifestSha256};
    fw.recovery = "kez-iaptool upgrade " + PathWord(options.bundle);
    if (options.allowOlder) {
      fw.childArgs.push_back("--allow-older");
      fw.recovery += " --allow-older";
    }
    return fw;
  }

  // Pairs each option with the resource it replaces; pointers avoid copying the strings. The order
  // also sets which file the refusal below names first.
  const std::pair<const std::string*, int> files[] = {
      {&options.package, kPackageResourceId},
      {&options.keyboardA, kKeyboardAResourceId},
      {&options.keyboardB, kKeyboardBResourceId},
  };
  std::vector<std::string> named;
  for (const auto& [path, id] : files)
    if (!path->empty()) named.push_back(DisplayName(*path, false));
  // With no file named, origin, childArgs and recovery keep their defaults, which already describe
  // the embedded firmware.
  if (named.empty()) {
    fw.identity.product = EmbeddedProduct();
    fw.identity.release = EmbeddedRelease();
    fw.identity.version = EmbeddedVersion();
    fw.identity.images = ImagesOf(fw.resources, [](int) {
      TargetImage image;
      image.from = "embedded";
      return image;
    });
    return fw;
  }
  // Checked before a file is opened, so without the flag nothing is read.
  if (!options.allowUnsigned) {
    error = Say(
        {"{1}: plain package and image files are not signed, so nothing shows where they come "
         "from; use a signed bundle, or pass --allow-unsigned to flash them anyway",
         "{1}：未签名的升级包和映像文件无法证明其来源；请使用签名的固件包，或加 --allow-unsigned "
         "强行刷写"},
        {named.front()});
    return std::nullopt;
  }
  // A failure at the second or third file returns nothing and discards `fw`, so a half-replaced
  // set of resources never reaches the caller.
  for (const auto& [path, id] : files) {
    if (path->empty()) continue;
    // A resource is never longer than the image buffer.
    auto bytes = ReadWholeFile(*path, kImageBufferSize, error);
    if (!bytes) return std::nullopt;
    if (const auto refusal = ResourceRefusal(*bytes, false)) {
      error = DisplayName(*path, false) + ": " + *refusal;
      return std::nullopt;
    }
    fw.resources.Replace(id, std::move(*bytes));
  }
  // Said after the files were read and accepted, so a refused run does not announce that it is
  // flashing them.
  for (const std::string& name : named)
    SayWarning(Say({"{1} is not signed: flashing it unchecked (--allow-unsigned)",
                    "{1} 未签名：将不经核验刷写（--allow-unsigned）"},
                   {PrintableText(name)}));
  fw.origin = "files";
  fw.identity.origin = "files";
  fw.identity.images = ImagesOf(fw.resources, [&](int id) {
    TargetImage image;
    image.from = "embedded";
    // Each image counts as embedded unless its id belongs to an option that was given. With only
    // --keyboard-a, resource 152 becomes "file" with that file's name and the other images stay
    // "embedded".
    for (const auto& [path, fileId] : files) {
      if (fileId == id && !path->empty()) {
        image.from = "file";
        image.file = DisplayName(*path, false);
      }
    }
    return image;
  });
  for (const auto& [flag, path] :
       {std::pair{"--package", &options.package}, std::pair{"--keyboard-a", &options.keyboardA},
        std::pair{"--keyboard-b", &options.keyboardB}}) {
    if (path->empty()) continue;
    fw.childArgs.insert(fw.childArgs.end(), {flag, *path});
    fw.recovery += std::string(" ") + flag + " " + CommandWord(*path);
  }
  // The child goes through the same check as this process and would refuse the files without the
  // flag.
  fw.childArgs.push_back("--allow-unsigned");
  fw.recovery += " --allow-unsigned";
  return fw;
}

Json IdentityJson(const FirmwareIdentity& id) {
  // An empty field becomes JSON null, so a reader can tell "not known" from a real value; other
  // text is made printable first.
  const auto orNull = [](const std::string& text) {
    return text.empty() ? Json() : Json(PrintableText(text));
  };
  Json j;
  j["origin"] = id.origin;
  // The embedded firmware is vouched for by the program itself: neither
  // signed nor unsigned.
  j["signed"] = id.origin == "bundle" ? Json(true) : id.origin == "files" ? Json(false) : Json();
  j["product"] = orNull(id.product);
  j["release"] = orNull(id.release);
  j["firmware_version"] = orNull(id.version);
  j["key_id"] = orNull(id.keyId);
  j["manifest_sha256"] = orNull(id.manifestSha256);
  j["source"] = orNull(id.source);
  j["older"] = id.older;
  j["images"] = Json::array();
  for (const TargetImage& image : id.images) {
    j["images"].push_back({{"target", image.target},
                           {"resource", image.resource},
                           {"sha256", orNull(image.sha256)},
                           {"from", image.from},
                           {"file", orNull(image.file)}});
  }
  return j;
}

// Shows the first 16 hex digits of the key id, that is 8 bytes, to keep the line short;
// IdentityJson and BundleSummary give it whole.
std::string IdentityLine(const FirmwareIdentity& id) {
  std::string what;
  if (id.origin == "bundle") {
    what = Say({"firmware: {1} {2} from {3}, signed by key {4}…",
                "固件：{1} {2}，来自 {3}，签名密钥 {4}…"},
               {PrintableText(id.product), PrintableText(id.release), PrintableText(id.source),
                id.keyId.substr(0, 16)});
  } else if (id.origin == "files") {
    what = Say(
        {"firmware: unsigned files (--allow-unsigned)", "固件：未签名的文件（--allow-unsigned）"});
  } else {
    what = Say({"firmware: {1} {2}, embedded in this program", "固件：{1} {2}，内置于本程序"},
               {PrintableText(id.product), PrintableText(id.release)});
  }
  const std::string where = WhereImagesComeFrom(id.images);
  return where.empty() ? what : what + "; " + where;
}

std::string BundleSummary(const VerifiedBundle& b, const std::string& path) {
  const FirmwareIdentity id = BundleIdentity(b, path);
  std::string text = "Bundle:           " + PrintableText(b.manifest.product) + " " +
                     PrintableText(b.manifest.release) +
                     (b.manifest.version.empty()
                          ? std::string(" (format 1: no version; not flashed by this program)")
                          : " (version " + b.manifest.version + ")") +
                     "\n";
  text += "Signed by:        " + id.keyId + " (" + PrintableText(b.keyOrigin) + ")\n";
  text += "Manifest SHA-256: " + id.manifestSha256 + "\n";
  // One space shorter than the other labels, because each pair brings its own leading space; the
  // values still line up at column 18.
  text += "For devices:     ";
  for (const DevicePair& d : b.manifest.devices) text += " " + PairText(d);
  text += "\nResources:\n";
  for (const ManifestEntry& e : b.manifest.resources)
    text += "  " + std::to_string(e.id) + " (" + std::to_string(e.length) + " bytes) sha256 " +
            crypto::HexOf(e.sha256) + "\n";
  return text;
}

namespace {

// Its keys (format, devices, resources) are merged into the top level by BundleJson and
// UntrustedJson, so a new key here must not reuse a name they already set, or it would overwrite
// that value.
Json ManifestJson(const Manifest& m) {
  Json j;
  j["format"] = m.format;
  j["devices"] = Json::array();
  for (const DevicePair& d : m.devices) j["devices"].push_back({{"vid", d.vid}, {"pid", d.pid}});
  j["resources"] = Json::array();
  for (const ManifestEntry& e : m.resources)
    j["resources"].push_back(
        {{"id", e.id}, {"length", e.length}, {"sha256", crypto::HexOf(e.sha256)}});
  return j;
}

}  // namespace

Json BundleJson(const VerifiedBundle& b, const std::string& path) {
  // Works from the manifest alone, including the hashes, so it does not need the resource bytes
  // still in the bundle.
  FirmwareIdentity id = BundleIdentity(b, path);
  // Every resource the bundle carries is its own.
  for (const ManifestEntry& e : b.manifest.resources) {
    TargetImage image;
    // An entry whose id belongs to no target keeps the empty label and is still listed.
    for (const TargetInfo* t : TargetsBySelector())
      if (t->resourceId == e.id) image.target = t->label;
    image.resource = e.id;
    image.sha256 = crypto::HexOf(e.sha256);
    image.from = "bundle";
    id.images.push_back(image);
  }
  Json j = IdentityJson(id);
  j["trusted"] = true;
  j["key_origin"] = PrintableText(b.keyOrigin);
  // Kept in a named variable because items() refers to the object; calling it on a temporary in
  // the loop header would leave the loop reading a destroyed value.
  const Json manifest = ManifestJson(b.manifest);
  for (const auto& [key, value] : manifest.items()) j[key] = value;
  return j;
}

// The product and release come from a manifest nobody has vouched for, so the text marks them as
// claims and makes them printable before they reach the terminal.
std::string UntrustedSummary(const UnverifiedManifest& u) {
  const Manifest& m = u.manifest;
  std::string text = "Bundle:           UNTRUSTED: " + PrintableText(m.product) + " " +
                     PrintableText(m.release) +
                     (m.version.empty() ? std::string() : " (version " + m.version + ")") +
                     " (what its manifest claims; not verified)\n";
  text += "Signed by:        " + crypto::HexOf(u.keyId) + " (not trusted by this program)\n";
  text += "Manifest SHA-256: " + crypto::HexOf(u.manifestSha256) + "\n";
  text += "For devices:     ";
  for (const DevicePair& d : m.devices) text += " " + PairText(d);
  return text + "\n";
}

// Built without IdentityJson, so it has no origin, source, older or images. "signed" here says
// just that the bundle names a signing key; "trusted" false is what a reader must go by.
Json UntrustedJson(const UnverifiedManifest& u) {
  Json j;
  j["signed"] = true;
  j["trusted"] = false;
  j["product"] = PrintableText(u.manifest.product);
  j["release"] = PrintableText(u.manifest.release);
  j["firmware_version"] = u.manifest.version.empty() ? Json() : Json(u.manifest.version);
  j["key_id"] = crypto::HexOf(u.keyId);
  j["manifest_sha256"] = crypto::HexOf(u.manifestSha256);
  const Json manifest = ManifestJson(u.manifest);
  for (const auto& [key, value] : manifest.items()) j[key] = value;
  return j;
}

}  // namespace kez::cli
