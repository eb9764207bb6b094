// kez-pack: the packer alone, for the build. It must not link the embedded
// resources, which it produces.
#include <CLI/CLI.hpp>

#include "cmd_pack.h"

int main(int argc, char** argv) {
  CLI::App app{"kez-pack: build a scrambled package resource from a JSON description"};
  kez::cli::PackOptions options;
  kez::cli::AddPackOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help ends the parse with success; every parser error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }
  return kez::cli::RunPack(options);
}
