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
#include "help_text.h"
#include "firmware_source.h"
#include "package/crypto/key_formats.h"
#include "text_safety.h"
#include "package/package_loader.h"
#include "package/package_state.h"
#include "package/resources.h"
#include "package/ui_seam.h"
#include "upgrade/iap_api.h"
#include "upgrade/upgrade_context.h"
#include "upgrade/upgrade_worker.h"
#include "cli_words.h"
#include "device_choice.h"
#include "upgrade_reporter.h"

namespace kez::cli {

namespace {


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
  FirmwareOptions firmware;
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
  // Before anything is sent: a bundle checks out or plain files are allowed.
  std::string refusal;
  std::optional<Firmware> firmware = LoadFirmware(options.firmware, EmbeddedResources(), refusal);
  UpgradeReporter reporter(state, iap,
                           ReporterOptions{options.json, options.verbose, firmware ? firmware->origin : "",
                                           firmware && firmware->bundle ? crypto::HexOf(firmware->bundle->keyId) : ""});
  // Lives as long as the run, from before its first word: an interrupt ends
  // with 130 whenever it comes, and never cuts a target between its erase
  // and its end. --all and --watch hand interrupts on to their children.
  std::optional<InterruptWatch> interrupts;
  if (!choice.all && !choice.watch) interrupts.emplace([&reporter] { reporter.OnInterrupt(); });
  if (!firmware) {
    reporter.FinishEarly(kExitInputRefused, "error: " + PrintableText(refusal));
    return kExitInputRefused;
  }
  const OverlayResources& resources = firmware->resources;
  if (auto done = RunDeviceChoice(choice, resources, firmware->childArgs)) {
    // --all and --watch report for themselves; a refused choice ends like a
    // run that never began.
    if (!choice.all && !choice.watch) reporter.FinishEarly(*done, "");
    return *done;
  }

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
    std::fprintf(options.json ? stderr : stdout, "%s\n",
                 Say({"Waiting up to {1} s for a device of the package to be plugged in.",
                      "等待最多 {1} 秒，直到插入该固件包对应的设备。"},
                     {std::to_string(options.waitSeconds)})
                     .c_str());
    std::fflush(nullptr);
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
  AddFirmwareOptions(*cmd, options->firmware);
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
  cmd->footer(ExitStatusHelp(kCmdUpgrade));
  auto choice = std::make_shared<DeviceChoice>();
  AddDeviceChoiceOptions(*cmd, *choice);
  cmd->callback([options, choice, &exitCode] { exitCode = RunUpgradeCommand(*options, *choice); });
}

}  // namespace kez::cli
