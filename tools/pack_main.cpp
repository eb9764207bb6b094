// kez-pack: the packer alone, for the build. It must not link the embedded
// resources, which it produces. `kez-pack bundle ...` writes signed bundles,
// `keygen` makes the key that signs them and `verify` checks one.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <cstring>

#include "cmd_bundle.h"
#include "cmd_pack.h"
#include "cli_words.h"
#include "cmd_vendor.h"
#include "utf8_arguments.h"

namespace {

template <typename Options, typename Add, typename Run>
int Main(CLI::App& app, Add add, Run run, int argc, char** argv) {
  Options options;
  add(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help ends the parse with success; every parser error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return run(options);
}

int RunPacker(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bundle") == 0) {
    CLI::App app{"kez-pack bundle: package and image resources -> a signed firmware bundle"};
    app.name("kez-pack bundle");
    return Main<kez::cli::BundleOptions>(app, kez::cli::AddBundleOptions, kez::cli::RunBundle,
                                         argc - 1, argv + 1);
  }
  if (argc > 1 && std::strcmp(argv[1], "keygen") == 0) {
    CLI::App app{"kez-pack keygen: a new P-256 signing key for bundles (private and public PEM)"};
    app.name("kez-pack keygen");
    return Main<kez::cli::KeygenOptions>(app, kez::cli::AddKeygenOptions, kez::cli::RunKeygen,
                                         argc - 1, argv + 1);
  }
  if (argc > 1 && std::strcmp(argv[1], "verify") == 0) {
    CLI::App app{"kez-pack verify: check a bundle against a public key before handing it out"};
    app.name("kez-pack verify");
    return Main<kez::cli::VerifyOptions>(app, kez::cli::AddVerifyOptions, kez::cli::RunVerify,
                                         argc - 1, argv + 1);
  }
  CLI::App app{
      "kez-pack: build a scrambled package resource from a JSON description "
      "(kez-pack bundle|keygen|verify --help: signed firmware bundles)"};
  return Main<kez::cli::PackOptions>(app, kez::cli::AddPackOptions, kez::cli::RunPack, argc, argv);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** wideArgv) {
  return kez::cli::RunWithUtf8Arguments("kez-pack", argc, wideArgv, RunPacker);
}
#else
int main(int argc, char** argv) { return RunPacker(argc, argv); }
#endif
