// kez-iaptool keys: the keys this program trusts to sign firmware bundles,
// where each comes from and which identifier pairs it may sign for, and the
// floors below which no bundle is flashed. A program that trusts no key says
// so, and where a key goes, rather than leaving people to read it from a
// refused bundle.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bus_listing.h"
#include "cli_words.h"
#include "exit_codes.h"
#include "firmware_source.h"
#include "key_formats.h"
#include "subcommands.h"
#include "text_safety.h"

namespace kez::cli {
namespace {

// Prints the trust store, the embedded firmware's identity and the version floors, as one JSON
// document or as lines of text. Both forms read the same ProgramTrust() store, and the JSON branch
// returns before any text is printed. Key origins and floor product names pass through
// PrintableText in either form. The status is kExitOk on both paths, so having no trusted key is
// reported but is not a failure.
int RunKeys(bool json) {
  const TrustStore& trust = ProgramTrust();
  const std::string dir = TrustDirectory();
  if (json) {
    nlohmann::ordered_json doc;
    // An empty directory name becomes JSON null, so a reader can tell "no directory" from a path.
    doc["trust_directory"] = dir.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(dir);
    doc["keys"] = nlohmann::ordered_json::array();
    for (const TrustedKey& key : trust.Keys()) {
      // Stays null when the key has no scope, which the text form words as any device. A scope
      // that is present but lists no pairs becomes an empty array instead, so the two must not be
      // merged.
      nlohmann::ordered_json scope;
      if (key.scope) {
        scope = nlohmann::ordered_json::array();
        for (const DevicePair& d : *key.scope) scope.push_back(IdPairJson(d.vid, d.pid));
      }
      doc["keys"].push_back(
          {{"id", crypto::HexOf(key.id)}, {"origin", PrintableText(key.origin)}, {"scope", scope}});
    }
    doc["embedded"] = {{"product", EmbeddedProduct()},
                       {"release", EmbeddedRelease()},
                       {"version", EmbeddedVersion()}};
    // Made an object up front so that a store without floors prints {} rather than null.
    doc["floors"] = nlohmann::ordered_json::object();
    for (const auto& [product, version] : trust.Floors())
      doc["floors"][PrintableText(product)] = version.Text();
    doc["exit_status"] = kExitOk;
    std::cout << doc.dump(2) << "\n";
    return kExitOk;
  }
  // The advice depends on whether there is a trust directory: without one, compiling a key in is
  // the only way offered. There is no return here, so the embedded version and the floors are
  // still printed.
  if (trust.Keys().empty()) {
    std::printf(
        "%s\n",
        (dir.empty() ? Say({"This program trusts no key, so it flashes no bundle. Keys are "
                            "compiled in with -DKEZ_TRUSTED_KEYS=KEY.pub.pem when it is built.",
                            "本程序不信任任何密钥，因此不会刷写任何固件包。密钥需在构建时用 "
                            "-DKEZ_TRUSTED_KEYS=KEY.pub.pem 编译进程序。"})
                     : Say({"This program trusts no key, so it flashes no bundle. Put the "
                            "signer's public key in {1} (as root: sudo install -D -m 644 "
                            "KEY.pub.pem {1}/KEY.pem), or compile it in with "
                            "-DKEZ_TRUSTED_KEYS=KEY.pub.pem.",
                            "本程序不信任任何密钥，因此不会刷写任何固件包。请把签名者的公钥放入 "
                            "{1}（以 root 身份：sudo install -D -m 644 KEY.pub.pem {1}/KEY.pem），"
                            "或在构建时用 -DKEZ_TRUSTED_KEYS=KEY.pub.pem 编译进程序。"},
                           {dir}))
            .c_str());
  }
  for (const TrustedKey& key : trust.Keys()) {
    std::string scope;
    if (key.scope) {
      // A space goes before each pair but the first. An empty list leaves nothing after "may sign
      // for:", unlike a missing scope, which takes the else branch.
      for (const DevicePair& d : *key.scope) scope += (scope.empty() ? "" : " ") + PairText(d);
    } else {
      scope = Say({"any device", "任何设备"});
    }
    // The c_str() pointers come from temporaries that live until the end of this full expression;
    // storing such a pointer for a later call would leave it dangling.
    std::printf("%s  %s  %s %s\n", crypto::HexOf(key.id).c_str(), PrintableText(key.origin).c_str(),
                Say({"may sign for:", "可签名："}).c_str(), scope.c_str());
  }
  std::printf("%s\n",
              Say({"Embedded firmware: {1} {2} (version {3}); no older bundle is flashed "
                   "without --allow-older.",
                   "内置固件：{1} {2}（版本 {3}）；未加 --allow-older 时不刷写更旧的固件包。"},
                  {EmbeddedProduct(), EmbeddedRelease(), EmbeddedVersion()})
                  .c_str());
  // One line for each product with a floor; with none, the embedded firmware line is the last
  // output.
  for (const auto& [product, version] : trust.Floors())
    std::printf("%s\n", Say({"Floor for {1}: version {2}", "{1} 的版本下限：{2}"},
                            {PrintableText(product), version.Text()})
                            .c_str());
  return kExitOk;
}

}  // namespace

void RegisterKeysCommand(CLI::App& app, int& exitCode) {
  // The flag is bound by reference and read later, when parsing runs the callback, so it cannot be
  // a local. The lambda's copy of the pointer keeps it alive; exitCode is held by reference and
  // must outlive the parse.
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand(
      "keys",
      "List the keys this program trusts to sign bundles (id, origin, scope) and the versions "
      "below which it flashes none");
  cmd->add_flag("--json", *json, "print one JSON document (keys in docs/json-events.md)");
  cmd->callback([json, &exitCode] { exitCode = RunKeys(*json); });
}

}  // namespace kez::cli
