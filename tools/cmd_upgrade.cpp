// kez-iaptool upgrade: the window's one-click upgrade on a terminal. Runs the
// same worker synchronously; upgrade_reporter.h shows what happens and
// decides the exit status, console.h keeps interrupts from cutting a target
// in half.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "McuProgramIAPExt.h"
#include "access_advice.h"
#include "bus_listing.h"
#include "commands.h"
#include "console.h"
#include "device_wait.h"
#include "exit_codes.h"
#include "file_io.h"
#include "text_safety.h"
#include "package/package_loader.h"
#include "package/package_state.h"
#include "package/resources.h"
#include "package/ui_seam.h"
#include "upgrade/iap_api.h"
#include "upgrade/upgrade_context.h"
#include "upgrade/upgrade_worker.h"
#include "device_select.h"
#include "upgrade_reporter.h"

namespace kez::cli {

namespace {

// The embedded resources, with some ids replaced by files.
class OverlayResources final : public ResourceProvider {
 public:
  explicit OverlayResources(const ResourceProvider& base) : base_(base) {}
  void Replace(int id, std::vector<std::uint8_t> bytes) { files_[id] = std::move(bytes); }
  std::optional<std::span<const std::uint8_t>> Find(int id) const override {
    const auto it = files_.find(id);
    if (it != files_.end()) return std::span<const std::uint8_t>(it->second);
    return base_.Find(id);
  }

 private:
  const ResourceProvider& base_;
  std::map<int, std::vector<std::uint8_t>> files_;
};

// The window takes its first language from the system (Chinese for the PRC
// locale) until the package names its own.
bool SystemLanguageIsChinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value).rfind("zh_CN", 0) == 0;
  }
  return false;
}

struct UpgradeOptions {
  std::string package;
  std::string keyboardA;
  std::string keyboardB;
  bool json = false;
  bool verbose = false;
  int waitSeconds = -1;  // -1: no waiting beyond the engine's own
};

// The upgrade's interface of the package's two identifier pairs is what the
// upgrade talks to; nothing else of the machine is ours to advise about. The
// virtual bus's interfaces, and a bus that is not there, need no advice.
void AdviseOnAccess(const PackageSettings& s) {
  std::string error;
  const auto records = ListInterfaces(error);
  if (!records) return;
  const auto nodes = KeepDeviceNodes(DeniedNodes(*records),
                                     {{s.PrimaryVid, s.PrimaryPid}, {s.SecondaryVid, s.SecondaryPid}});
  const std::string advice = HidAccessAdvice(nodes);
  if (!advice.empty()) std::fprintf(stderr, "%s", advice.c_str());
}

int RunUpgradeCommand(const UpgradeOptions& options, const DeviceChoice& choice) {
  IgnoreBrokenPipe();
  PackageState state;
  state.UiLanguage.store(SystemLanguageIsChinese() ? 1 : 0);
  ClaimAwareIapApi iap;
  UpgradeReporter reporter(state, iap, ReporterOptions{options.json, options.verbose});

  OverlayResources resources(EmbeddedResources());
  const std::pair<const std::string*, int> files[] = {
      {&options.package, kPackageResourceId},
      {&options.keyboardA, kKeyboardAResourceId},
      {&options.keyboardB, kKeyboardBResourceId},
  };
  for (const auto& [path, id] : files) {
    if (path->empty()) continue;
    // A resource is never longer than the image buffer.
    std::string error;
    auto bytes = ReadWholeFile(*path, kImageBufferSize, error);
    if (!bytes) {
      reporter.FinishEarly(kExitInputRefused, "error: " + PrintableText(error));
      return kExitInputRefused;
    }
    resources.Replace(id, std::move(*bytes));
  }
  std::vector<std::string> childArgs;
  for (const auto& [flag, path] : {std::pair{"--package", &options.package},
                                   std::pair{"--keyboard-a", &options.keyboardA},
                                   std::pair{"--keyboard-b", &options.keyboardB}}) {
    if (!path->empty()) childArgs.insert(childArgs.end(), {flag, *path});
  }
  if (auto done = RunDeviceChoice(choice, resources, std::move(childArgs))) {
    // --all and --watch report for themselves; a refused choice ends like a
    // run that never began.
    if (!choice.all && !choice.watch) reporter.FinishEarly(*done, "");
    return *done;
  }

  // Lives as long as the run: from here on an interrupt never cuts a target
  // between its erase and its end.
  InterruptWatch interrupts([&reporter] { reporter.OnInterrupt(); });

  if (options.waitSeconds >= 0) {
    if (LoadPackage(state, reporter, resources) == 0) {
      reporter.FinishEarly(kExitInputRefused, "");
      return kExitInputRefused;
    }
    const PackageSettings& s = state.Settings;
    const auto present = [&] {
      return iap.SearchDevEx(s.PrimaryVid, s.PrimaryPid) != 0 ||
             iap.SearchDevEx(s.SecondaryVid, s.SecondaryPid) != 0;
    };
    if (!WaitForDevice(present, std::chrono::seconds(options.waitSeconds))) {
      if (iap.SearchOutcome() == IAPEXT_SEARCH_IN_USE) {
        const long pid = iap.HolderPid();
        reporter.FinishEarly(kExitInUse, "the device is in use by another program" +
                                             (pid > 0 ? " (process " + std::to_string(pid) + ")"
                                                      : std::string()),
                             true);
        return kExitInUse;
      }
      reporter.FinishEarly(kExitNoDevice, "no device of the package appeared within " +
                                              std::to_string(options.waitSeconds) + " s",
                           true);
      AdviseOnAccess(state.Settings);
      return kExitNoDevice;
    }
  }

  int result = 0;
  {
    UpgradeContext ctx(state, reporter, iap, resources);
    ctx.observer = &reporter;
    result = RunUpgrade(ctx);
  }
  const int status = reporter.Finish(result);
  // A device that is plugged in but not ours to open looks like no device.
  if (status == kExitNoDevice) AdviseOnAccess(state.Settings);
  return status;
}

}  // namespace

void RegisterUpgradeCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<UpgradeOptions>();
  CLI::App* cmd = app.add_subcommand(
      "upgrade",
      "Upgrade every target the package enables (keyboard A, keyboard B, dongle), as the "
      "window's Start button does");
  cmd->add_option("--package", options->package,
                  "Package resource file (scrambled, as resource 151) instead of the embedded one");
  cmd->add_option("--keyboard-a", options->keyboardA,
                  "Keyboard A image resource file (as resource 152)");
  cmd->add_option("--keyboard-b", options->keyboardB,
                  "Keyboard B image resource file (as resource 153)");
  cmd->add_flag("--json", options->json,
                "JSON Lines events on stdout (one object per line); people's output on stderr");
  cmd->add_flag("-v,--verbose", options->verbose, "Each step on stderr as it happens, with timings");
  cmd->add_option("--wait", options->waitSeconds,
                  "Wait up to SECONDS (60 when not given) for a device of the package to be "
                  "plugged in")
      ->expected(0, 1)
      ->default_str("60")
      ->option_text("[=SECONDS]")
      ->check(CLI::Range(0, 86400));
  cmd->footer(
      "Exit status: 0 every enabled target upgraded; 1 the upgrade failed after a device was "
      "changed; 2 usage error; 3 no matching device; 4 input refused before anything was sent; "
      "5 the device is in use by another program; 6 more than one matching device; "
      "130 interrupted.");
  auto choice = std::make_shared<DeviceChoice>();
  AddDeviceChoiceOptions(*cmd, *choice);
  cmd->callback([options, choice, &exitCode] { exitCode = RunUpgradeCommand(*options, *choice); });
}

}  // namespace kez::cli
