// kez-iaptool upgrade: the window's one-click upgrade on a terminal. Runs the
// same worker synchronously; upgrade_reporter.h shows what happens and
// decides the exit status, console.h keeps interrupts from cutting a target
// in half.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "McuProgramIAPExt.h"
#include "access_words.h"
#include "bus_listing.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "cli_words.h"
#include "subcommands.h"
#include "console.h"
#include "device_wait.h"
#include "exit_codes.h"
#include "file_io.h"
#include "help_text.h"
#include "firmware_source.h"
#include "key_formats.h"
#include "live_block.h"
#include "text_safety.h"
#include "tool_environment.h"
#include "package_loader.h"
#include "package_state.h"
#include "resources.h"
#include "iap_api.h"
#include "upgrade_context.h"
#include "upgrade_worker.h"
#include "device_choice.h"
#include "device_record.h"
#include "other_openers.h"
#include "reasons.h"
#include "upgrade_reporter.h"

namespace kez::cli {

namespace {

struct UpgradeOptions {
  FirmwareOptions firmware;
  bool json = false;
  bool verbose = false;
  bool quiet = false;
  bool force = false;              // go on although other programs have the device open
  int waitSeconds = -1;            // -1: no waiting beyond the engine's own
  std::string traceFile;           // --trace, when given: the library's trace
  bool interruptsOnStdin = false;  // a child of --all or --watch on Windows (console.h)
};

// The upgrade's interface of the package's two identifier pairs is what the
// upgrade talks to; nothing else of the machine is ours to advise about. The
// virtual bus's interfaces, and a bus that is not there, need no advice.
// A package load outside a run, told to the reporter as the run tells its
// own loads.
bool LoadAndTell(PackageState& state, const ResourceProvider& resources,
                 UpgradeReporter& reporter) {
  const PackageLoad load = LoadPackage(state, resources);
  reporter.ImageLoaded(load);
  return load.Ok();
}

void AdviseOnAccess(const PackageSettings& s) {
  std::string error;
  const auto records = ListInterfaces(error);
  if (!records) return;
  const auto nodes = KeepDeviceNodes(
      DeniedNodes(*records), {{s.PrimaryVid, s.PrimaryPid}, {s.SecondaryVid, s.SecondaryPid}});
  const std::string advice = HidAccessAdvice(nodes);
  if (!advice.empty()) std::fprintf(stderr, "%s", advice.c_str());
}

int RunUpgradeCommand(const UpgradeOptions& options, const DeviceChoice& choice) {
  IgnoreBrokenPipe();
  PackageState state;
  // The engine's texts start in the command line's language until the
  // package names its own, as the window's start in the system's.
  state.UiLanguage.store(CurrentLanguage() == Language::Chinese ? 1 : 0);
  ClaimAwareIapApi iap;
  // Before anything is sent: a bundle checks out or plain files are allowed.
  std::string refusal;
  std::string refusalWord;
  std::optional<Firmware> firmware =
      LoadFirmware(options.firmware, EmbeddedResources(), refusal, &refusalWord);
  // --record: the attempt's line is written from the result event, with the
  // device chosen below.
  struct Recording {
    std::unique_ptr<DeviceRecord> file;
    RecordDevice device;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  auto recording = std::make_shared<Recording>();
  ReporterOptions reporterOptions;
  reporterOptions.json = options.json;
  reporterOptions.verbose = options.verbose;
  reporterOptions.origin = firmware ? firmware->origin : "";
  reporterOptions.quiet = options.quiet;
  reporterOptions.portChosen = !choice.port.empty() || EnvironmentValue("IAP_PORT").has_value();
  reporterOptions.traceFile =
      !options.traceFile.empty() ? options.traceFile : EnvironmentValue("IAP_TRACE").value_or("");
  reporterOptions.keyId =
      firmware && firmware->bundle ? crypto::HexOf(firmware->bundle->keyId) : "";
  if (firmware) {
    reporterOptions.firmware = IdentityJson(firmware->identity);
    reporterOptions.recovery = firmware->recovery;
  }
  reporterOptions.onResult =
      [recording](const nlohmann::json& result) -> std::optional<std::string> {
    if (!recording->file) return std::nullopt;
    std::string lost;
    recording->file->Append(recording->device, recording->started,
                            std::chrono::steady_clock::now() - recording->start, result, &lost);
    return lost;
  };
  UpgradeReporter reporter(state, iap, std::move(reporterOptions));
  // Lives as long as the run, from before its first word: an interrupt ends
  // with 130 whenever it comes, and never cuts a target between its erase
  // and its end. --all and --watch hand interrupts on to their children.
  std::optional<InterruptWatch> interrupts;
  if (!choice.all && !choice.watch) interrupts.emplace([&reporter] { reporter.OnInterrupt(); });
  if (options.interruptsOnStdin) TakeInterruptsFromStdin();
  if (!firmware) {
    reporter.FinishEarly(kExitInputRefused, PrintableText(refusal), false, refusalWord);
    return kExitInputRefused;
  }
  const OverlayResources& resources = firmware->resources;
  // What is about to be flashed, said before anything is sent.
  if (!options.quiet) {
    std::FILE* human = options.json ? stderr : stdout;
    const std::string line = IdentityLine(firmware->identity);
    // On a terminal broken between words at its width, as the bench's view is.
    const int columns = IsTerminal(human) ? TerminalColumns(human) : 0;
    std::fputs(columns > 0 ? WrapWords(line, columns, "").c_str() : (line + "\n").c_str(), human);
    std::fflush(nullptr);
  }
  if (!choice.record.empty()) {
    // Opened before anything is sent: a record that cannot be kept stops the run.
    std::string error;
    auto file = DeviceRecord::Open(
        PathFromUtf8(choice.record),
        FactsOf(resources, firmware->origin, IdentityJson(firmware->identity)), error);
    if (!file) {
      reporter.FinishEarly(kExitUsage, "--record " + error, false, reason::kFile);
      return kExitUsage;
    }
    recording->file = std::move(file);
  }
  std::optional<PresentDevice> chosen;
  std::string choiceReason;
  std::string confinedTo;
  std::vector<std::string> childArgs = firmware->childArgs;
  if (options.force) childArgs.push_back("--force");
  if (auto done = RunDeviceChoice(choice, resources, childArgs, options.waitSeconds >= 0, &chosen,
                                  recording->file.get(), &choiceReason, &confinedTo)) {
    // --all and --watch report for themselves; a refused choice ends like a
    // run that never began, with the choice's reason word.
    if (!choice.all && !choice.watch) reporter.FinishEarly(*done, "", false, choiceReason);
    return *done;
  }
  reporter.ConfinedTo(confinedTo);
  // The signer named the devices the bundle is for; the one chosen must be
  // among them.
  if (chosen && firmware->bundle) {
    const auto& devices = firmware->bundle->manifest.devices;
    if (std::find(devices.begin(), devices.end(), DevicePair{chosen->vid, chosen->pid}) ==
        devices.end()) {
      reporter.FinishEarly(kExitInputRefused,
                           PrintableText(firmware->identity.source) + ": refused: the device at " +
                               PrintableText(chosen->port) + " is " +
                               PairText({chosen->vid, chosen->pid}) +
                               ", which the signed manifest does not list",
                           false, reason::kInput);
      return kExitInputRefused;
    }
  }
  if (chosen) {
    recording->device = RecordDevice{chosen->port, chosen->vid, chosen->pid, chosen->product};
  } else {
    recording->device.port = confinedTo;
  }

  if (options.waitSeconds >= 0) {
    if (!LoadAndTell(state, resources, reporter)) {
      reporter.FinishEarly(kExitInputRefused, "");
      return kExitInputRefused;
    }
    const PackageSettings& s = state.Settings;
    const auto present = [&] {
      return iap.SearchDevEx(s.PrimaryVid, s.PrimaryPid) != 0 ||
             iap.SearchDevEx(s.SecondaryVid, s.SecondaryPid) != 0;
    };
    // A status line: --quiet leaves it out.
    if (!options.quiet) {
      std::fprintf(options.json ? stderr : stdout, "%s\n",
                   Say({"Waiting up to {1} s for a device of the package to be plugged in.",
                        "等待最多 {1} 秒，直到插入该固件包对应的设备。"},
                       {std::to_string(options.waitSeconds)})
                       .c_str());
      std::fflush(nullptr);
    }
    if (!WaitForDevice(present, std::chrono::seconds(options.waitSeconds))) {
      if (iap.SearchOutcome() == IAPEXT_SEARCH_IN_USE) {
        const long pid = iap.HolderPid();
        reporter.FinishEarly(
            kExitInUse,
            "the device is in use by another program" +
                (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()),
            true);
        return kExitInUse;
      }
      if (iap.SearchOutcome() == IAPEXT_SEARCH_TOO_MANY_FILES) {
        reporter.FinishEarly(
            kExitTooManyFiles,
            Say({"a device of the package is plugged in but could not be opened: too "
                 "many open files (raise the limit, e.g. with ulimit -n)",
                 "该固件包对应的设备已连接，但无法打开：打开的文件过多（请提高上限，"
                 "例如用 ulimit -n）"}),
            true);
        return kExitTooManyFiles;
      }
      reporter.FinishEarly(
          kExitNoDevice,
          "no device of the package appeared within " + std::to_string(options.waitSeconds) + " s",
          true);
      AdviseOnAccess(state.Settings);
      return kExitNoDevice;
    }
  }

  // Another program with the interface open writes past the claim and reads
  // every reply; the device then erases and verifies whatever it selected.
  if (!options.force) {
    if (const auto ids = ReadPackageIds(resources)) {
      if (const auto others = OtherOpenersOf(*ids); !others.empty()) {
        // The result lists the package's targets, none of them touched.
        const bool loaded = options.waitSeconds >= 0 || LoadAndTell(state, resources, reporter);
        reporter.FinishEarly(kExitInUse,
                             Say({"the device is in use by another program ({1}): "
                                  "close it, or give --force to upgrade anyway",
                                  "设备正被其他程序占用（{1}）：请关闭该程序，或使用 "
                                  "--force 强制升级"},
                                 {DescribeOpeners(others)}),
                             loaded);
        return kExitInUse;
      }
    }
  }

  int result = 0;
  {
    UpgradeContext ctx(state, iap, resources);
    ctx.observer = &reporter;
    // The device is held at the port the choice made for the whole run;
    // without one, the first device found is held.
    ctx.devicePort = chosen ? chosen->port : confinedTo;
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
  auto* verbose = cmd->add_flag("-v,--verbose", options->verbose,
                                "Each step on stderr as it happens, with timings");
  cmd->add_flag(
         "-q,--quiet", options->quiet,
         "Print only the summary and errors: no progress, status or warning lines (also with "
         "--all and --watch: only each device's result and errors); --json events are unchanged")
      ->excludes(verbose);
  cmd->add_option("--wait", options->waitSeconds,
                  "Wait up to SECONDS (60 when not given) for a device of the package to be "
                  "plugged in")
      ->expected(0, 1)
      ->default_str("60")
      ->option_text("[=SECONDS]")
      ->check(WholeNumber(0, 86400));
  cmd->add_flag("--force", options->force,
                "Upgrade even though other programs have the device open (they are named, and the "
                "upgrade refused, without it)");
  // Not for people: how a child of the bench hears of interrupts (console.h).
  cmd->add_flag(kInterruptsOnStdinFlag, options->interruptsOnStdin)->group("");
  cmd->footer(ExitStatusHelp(kCmdUpgrade));
  auto choice = std::make_shared<DeviceChoice>();
  AddDeviceChoiceOptions(*cmd, *choice);
  // The tool's own --trace (main.cpp), accepted on either side of the subcommand.
  const CLI::Option* trace = app.get_option_no_throw("--trace");
  // A run refused before it began still ends its --json stream with a result.
  SetEarlyJsonFinish(*cmd,
                     [](int status, const std::string& reasonWord, const std::string& message) {
                       PackageState state;
                       ClaimAwareIapApi iap;
                       ReporterOptions reporterOptions;
                       reporterOptions.json = true;
                       UpgradeReporter reporter(state, iap, std::move(reporterOptions));
                       reporter.FinishEarly(status, message, false, reasonWord);
                       return status;
                     });
  cmd->callback([options, choice, trace, &exitCode] {
    choice->quiet = options->quiet;
    SetQuiet(options->quiet);
    if (trace != nullptr && trace->count() > 0) options->traceFile = trace->as<std::string>();
    exitCode = RunUpgradeCommand(*options, *choice);
  });
}

}  // namespace kez::cli
