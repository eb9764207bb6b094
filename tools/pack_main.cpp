// kez-pack: the packer alone, for the build. It must not link the embedded
// resources, which it produces. `kez-pack bundle ...` writes signed bundles,
// `keygen` makes the key that signs them and `verify` checks one.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "cmd_bundle.h"
#include "cmd_pack.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "cli_words.h"
#include "cmd_vendor.h"
#include "utf8_arguments.h"

namespace {

// Takes one command line through to its exit status: the shared options and the command's own go
// on `app`, the parse fills them in, and `run` is reached only when the parse succeeds. `app` must
// have its name before the call, because the messages below are built from it.
template <typename Options, typename Add, typename Run>
int Main(CLI::App& app, Add add, Run run, int argc, char** argv) {
  kez::cli::SetCurrentCommand(app.get_name());
  // The language first: every refusal below is said in it.
  if (const auto lang = kez::cli::LanguageArgument(argc, argv))
    if (const auto language = kez::cli::ParseLanguage(*lang)) kez::cli::SetLanguage(*language);
  Options options;
  app.set_version_flag("-V,--version", std::string("kez-pack (KEZ_IAPTool) ") + KEZ_TOOL_VERSION);
  app.add_flag_callback(
      "-q,--quiet", [] { kez::cli::SetQuiet(true); },
      "print nothing but errors: no notes of what was written");
  std::string language;
  // `language` is not read afterwards: LanguageArgument has already taken the value from argv,
  // ahead of the parse. Declaring the option makes the parser accept --lang and list it in the
  // help.
  app.add_option("--lang", language,
                 "the language of the program's own words: en or zh (default: from LC_ALL, "
                 "LC_MESSAGES or LANG)")
      ->type_name("LANG");
  add(app, options);
  try {
    // Help and version requests arrive as exceptions derived from CLI::ParseError, so their
    // handlers must stay ahead of the general one; otherwise --help would end as a usage error
    // with status 2. For them app.exit prints the text asked for and returns 0.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const CLI::ParseError& e) {
    // Every parser error is a usage error, said as the tool's are.
    std::cerr << kez::cli::ErrorLine(app.get_name(), kez::cli::UsageMessage(e))
              << kez::cli::Say(
                     {"Run {1} --help for more information.", "运行 {1} --help 查看用法。"},
                     {app.get_name()})
              << "\n";
    return 2;
  }
  return run(options);
}

int RunPacker(int argc, char** argv) {
  // Only the first argument selects a command: `kez-pack --quiet bundle` falls through to the
  // plain packer at the end. The arguments passed on are shifted by one, so `kez-pack bundle a b`
  // (argc 4) arrives as argc 3 with "bundle" in the program name's place, which the parser skips.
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
  app.name("kez-pack");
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
