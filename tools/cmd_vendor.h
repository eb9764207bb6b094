// The vendor's own steps around bundles: `kez-pack keygen` makes a signing
// key, `kez-pack verify` checks a bundle against a public key before it is
// handed out.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace kez::cli {

struct KeygenOptions {
  std::string output;  // the private key; the public key goes beside it
};
void AddKeygenOptions(CLI::App& command, KeygenOptions& options);
// 0 on success; 4 after printing the reason to stderr (no file then).
int RunKeygen(const KeygenOptions& options);

// Where keygen puts the public half of `privateKey`: NAME.pem -> NAME.pub.pem.
std::string PublicKeyPath(const std::string& privateKey);

struct VerifyOptions {
  std::string key;  // public key (PEM), scoped by NAME.scope beside it when present
  std::string file;
};
void AddVerifyOptions(CLI::App& command, VerifyOptions& options);
// 0 when the bundle verifies with the key, and is whole; 4 otherwise.
int RunVerify(const VerifyOptions& options);

}  // namespace kez::cli
