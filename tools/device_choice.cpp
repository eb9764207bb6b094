/*
 * Declares the options that pick which devices an upgrade works on, then acts on what was parsed.
 * The setup step fills a DeviceChoice, including a pointer to the --json option, and must come
 * before the parse and the run step. A single upgrade settles on at most one device and hands
 * control back to its caller, while --all and --watch run here to their end through child
 * processes.
 */
#include "device_choice.h"

#include <cstdio>

#include "cli_options.h"
#include "cli_words.h"
#include "device_select.h"
#include "reasons.h"
#include "tool_environment.h"
#include "upgrade_many.h"

namespace kez::cli {

void AddDeviceChoiceOptions(CLI::App& cmd, DeviceChoice& choice) {
  auto* port =
      cmd.add_option("--port", choice.port,
                     "Upgrade only the device at this port (as list shows it, e.g. 1-2.3), "
                     "under either identifier pair")
          ->check(NotEmpty());
  auto* all = cmd.add_flag(
      "--all", choice.all,
      "Upgrade every device of the package that is plugged in, each by its own process");
  auto* watch =
      cmd.add_flag("--watch", choice.watch,
                   "Wait for devices of the package and upgrade each as it is plugged in, until "
                   "interrupted");
  // The range starts at 1, so the 0 that choice.jobs begins with stands for no limit given.
  auto* jobs = cmd.add_option("--jobs", choice.jobs,
                              "With --all or --watch: at most N upgrades at a time (default: all)")
                   ->type_name("N")
                   ->check(WholeNumber(1, 1000));
  auto* settle =
      cmd.add_option("--settle", choice.settle,
                     "With --watch: seconds a port must stay empty before a device there is "
                     "upgraded again (default 3)")
          ->type_name("SECONDS")
          ->check(Seconds(0.0, 3600.0));
  cmd.add_option(
         "--record", choice.record,
         "Append one JSON line per device attempt to FILE (locked, flushed to disk before the next "
         "device); also with --all and --watch")
      ->type_name("FILE");
  port->excludes(all)->excludes(watch);
  all->excludes(watch);
  settle->needs(watch);
  // `needs` takes every option it names; --jobs wants either.
  cmd.parse_complete_callback([jobs, all, watch] {
    // Occurrences are counted, not values: `--jobs 2` alone counts 1, 0, 0 and is refused, while
    // `--jobs 2 --all` counts 1, 1, 0 and passes.
    if (jobs->count() > 0 && all->count() == 0 && watch->count() == 0)
      throw CLI::ValidationError(
          "--jobs", Say({"only with --all or --watch (a single upgrade works on one device)",
                         "只能与 --all 或 --watch 一起使用（单个升级只处理一台设备）"}));
  });
  // A command with its own --json must have added it before this call: it is reused here, since
  // CLI11 throws when the same name is added twice.
  choice.jsonOption = cmd.get_option_no_throw("--json");
  if (choice.jsonOption == nullptr) {
    choice.jsonOption = cmd.add_flag("--json", choice.jsonFlag, "Events as JSON Lines on stdout");
  }
}

std::optional<int> RunDeviceChoice(const DeviceChoice& choice, const ResourceProvider& resources,
                                   std::vector<std::string> childArgs, bool mayAppear,
                                   std::optional<PresentDevice>* chosen, DeviceRecord* record,
                                   std::string* refusalReason, std::string* confinedTo) {
  // Read from the option, not from jsonFlag, which stays false when the command brought its own
  // --json.
  const bool json = choice.jsonOption != nullptr && choice.jsonOption->count() > 0;
  if (!choice.all && !choice.watch) {
    const std::optional<PackageIds> ids = ReadPackageIds(resources);
    if (!ids) {
      // The upgrade itself says what is wrong with the package.
      const std::string port =
          !choice.port.empty() ? choice.port : EnvironmentValue("IAP_PORT").value_or("");
      ConfineToPort(port);
      if (confinedTo != nullptr) *confinedTo = port;
      return std::nullopt;
    }
    // The results are copied out before the refusal is looked at, so the caller has the reason and
    // the port either way.
    OneDevice one = ChooseOneDevice("upgrade", choice.port, *ids, mayAppear);
    if (chosen != nullptr) *chosen = one.chosen;
    if (confinedTo != nullptr) *confinedTo = one.confinedTo;
    if (refusalReason != nullptr) *refusalReason = one.reason;
    if (one.exitStatus && json) {
      // Before the result event: the devices to choose from.
      const nlohmann::ordered_json event{{"event", "devices"},
                                         {"version", kJsonVersion},
                                         {"reason", one.reason},
                                         {"message", one.message},
                                         {"devices", DevicesJson(one.devices)}};
      // The replace handler substitutes invalid UTF-8; the default one would throw.
      std::printf(
          "%s\n",
          event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
      // Stdout into a pipe is buffered, so the event is pushed out now.
      std::fflush(stdout);
    }
    return one.exitStatus;
  }
  ManyOptions options;
  options.jobs = choice.jobs;
  options.settle = choice.settle;
  options.json = json;
  options.record = record;
  options.childArgs = std::move(childArgs);
  options.quiet = choice.quiet;
  // Each child speaks the language this process was told to speak.
  options.childArgs.push_back("--lang");
  options.childArgs.push_back(CurrentLanguage() == Language::Chinese ? "zh" : "en");
  // A non-null record needs choice.record to name its file: children get the name, not the open
  // file, and so open it themselves.
  if (record != nullptr) {
    // Each child appends its own line as its result is out.
    options.childArgs.push_back("--record");
    options.childArgs.push_back(choice.record);
  }
  // With neither flag the function has returned above, and the parser refuses both together, so
  // not --all means --watch.
  return choice.all ? RunUpgradeAll(options, resources) : RunUpgradeWatch(options, resources);
}

}  // namespace kez::cli
