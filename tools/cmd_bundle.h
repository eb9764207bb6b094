// `kez-pack bundle`: package and image resources -> a signed firmware
// bundle, signed here (--sign KEY) or by openssl over the manifest it writes
// (--manifest-only, then --signature SIG --public-key PUB).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace kez::cli {

struct BundleOptions {
  std::string product;
  std::string release;
  std::string version;  // dotted numbers; --release when that is one
  std::string package;
  std::string keyboardA;
  std::string keyboardB;
  std::vector<std::string> devices;  // "VID:PID", hex
  std::string output;
  std::string signKey;
  std::string signature;
  std::string publicKey;
  bool manifestOnly = false;
};

void AddBundleOptions(CLI::App& command, BundleOptions& options);
// 0 on success; 4 after printing the reason to stderr (no output file then).
int RunBundle(const BundleOptions& options);

}  // namespace kez::cli
