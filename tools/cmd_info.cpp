// kez-iaptool info: find the package's device (either identifier pair) and
// print what it reports, without changing it: the identification value and
// the device information record for each target selector. Only the searches,
// the identification and the device-information command are sent; nothing
// here erases, writes, ends, restarts or sets anything.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "cli_messages.h"
#include "cli_options.h"
#include "cli_words.h"
#include "subcommands.h"
#include "device_select.h"
#include "exit_codes.h"
#include "reasons.h"
#include "file_io.h"
#include "bus_listing.h"
#include "firmware_source.h"
#include "package_header.h"
#include "package_state.h"
#include "resources.h"
#include "unscramble.h"
#include "text_safety.h"
#include "targets.h"
#include "trust_store.h"

namespace kez::cli {

namespace {

struct InfoOptions {
  std::string package;
  std::string bundle;
  std::string port;
  bool json = false;
};

struct Failure {
  const char* reason;   // a word of reasons.h
  std::string message;  // what people read
};

struct SelectorAnswer {
  std::uint8_t selector = 0;
  const char* target = "";
  int identification = 0;  // 0: the device gave none
  std::optional<DeviceInfo> info;
  // Why the answers stop short, when they do: a reason word and the
  // sentence people read.
  std::optional<Failure> failure;
};

// Why the last library command failed, from its last transfer: a transfer
// that moved means the device's reply itself was refused.
Failure LastFailure(bool linked) {
  if (!linked)
    return {reason::kGone, Say({"the device could not be linked to again", "无法再次连接到设备"})};
  switch (IapExt_LastTransferStatus()) {
    case IAPEXT_XFER_OK:
      return {reason::kRefused, Say({"the device refused the request", "设备拒绝了该请求"})};
    case IAPEXT_XFER_TIMEOUT: return {reason::kTimeout, Say({"no answer in time", "未及时应答"})};
    case IAPEXT_XFER_GONE:
    case IAPEXT_XFER_NO_LINK: return {reason::kGone, Say({"the device went away", "设备已断开"})};
    case IAPEXT_XFER_ABORTED: return {reason::kInterrupted, Say({"interrupted", "已中断"})};
    case IAPEXT_XFER_STRAY:
      return {reason::kOtherProgram,
              Say({"another program is talking to the device", "另一个程序正在与设备通信"})};
    default:
      return {reason::kRefused, Say({"the system refused the transfer", "系统拒绝了该传输"})};
  }
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// The package's settings header, from a file or the embedded resource 151;
// nullopt after saying why on stderr.
std::optional<PackageHeader> ReadPackageHeader(const std::string& file, const std::string& bundle,
                                               std::optional<FirmwareIdentity>& identity) {
  std::vector<std::uint8_t> package(kImageBufferSize, 0);
  if (!bundle.empty()) {
    std::string error;
    FirmwareOptions options;
    options.bundle = bundle;
    options.flashing = false;  // only its package is read
    const auto firmware = LoadFirmware(options, EmbeddedResources(), error);
    const auto resource = firmware ? firmware->resources.Find(kPackageResourceId) : std::nullopt;
    if (!resource) {
      SayError(error);
      return std::nullopt;
    }
    identity = firmware->identity;
    std::copy(resource->begin(), resource->end(), package.begin());
  } else if (!file.empty()) {
    std::string error;
    const auto bytes = ReadWholeFile(file, kImageBufferSize, error);
    if (!bytes) {
      SayError(error);
      return std::nullopt;
    }
    std::copy(bytes->begin(), bytes->end(), package.begin());
  } else {
    const auto resource = EmbeddedResources().Find(kPackageResourceId);
    if (!resource || resource->size() > kImageBufferSize) {
      SayError(Say({"this program carries no package", "本程序未内置固件包"}));
      return std::nullopt;
    }
    std::copy(resource->begin(), resource->end(), package.begin());
  }
  Unscramble(package);
  const PackageHeader header = *ReadHeader(package);
  if (!header.HasMagic()) {
    SayError((file.empty() ? std::string("the embedded package") : DisplayName(file, false)) +
             ": not a package (bad Magic after unscrambling)");
    return std::nullopt;
  }
  return header;
}

// The interface a search for vid:pid keeps first (the upgrade's interface,
// in the library's order, at the chosen port), read before the library opens
// it.
std::optional<InterfaceRecord> FindInterface(std::uint16_t vid, std::uint16_t pid,
                                             const std::optional<PresentDevice>& chosen) {
  std::string error;
  const auto records = ListInterfaces(error);
  if (!records) return std::nullopt;
  for (const InterfaceRecord& r : *records) {
    if (chosen && !chosen->port.empty() && r.port != chosen->port) continue;
    if (r.opened && r.vendorId == vid && r.productId == pid && r.iapInterface) return r;
  }
  return std::nullopt;
}

nlohmann::ordered_json AnswerJson(const SelectorAnswer& a) {
  nlohmann::ordered_json j;
  j["selector"] = a.selector;
  j["target"] = a.target;
  j["identification"] =
      a.identification != 0 ? nlohmann::ordered_json(a.identification) : nlohmann::ordered_json();
  if (a.info) {
    j["info"] = {{"info_long", a.info->InfoLong},
                 {"info_short", a.info->InfoShort},
                 {"chip_code", {a.info->ChipCode[0], a.info->ChipCode[1]}},
                 {"chip_type", a.info->ChipCode[0]}};
  } else {
    j["info"] = nullptr;
  }
  j["reason"] = a.failure ? nlohmann::ordered_json(a.failure->reason) : nlohmann::ordered_json();
  j["message"] = a.failure ? nlohmann::ordered_json(a.failure->message) : nlohmann::ordered_json();
  return j;
}

void PrintAnswer(const SelectorAnswer& a) {
  std::string line = "selector " + std::to_string(a.selector) + " (" + a.target + "): ";
  line += a.identification != 0
              ? "identification " + Hex(static_cast<unsigned>(a.identification), 2)
              : std::string("no identification");
  if (a.info) {
    line += ", InfoLong " + Hex(a.info->InfoLong, 8) + ", InfoShort " + Hex(a.info->InfoShort, 4) +
            ", ChipCode " + Hex(a.info->ChipCode[0], 2) + " " + Hex(a.info->ChipCode[1], 2);
  } else {
    line += ", no device information";
  }
  if (a.failure) line += " (" + a.failure->message + ")";
  std::printf("%s\n", line.c_str());
}

// The document's end: its exit status and, on a failure, the reason word and
// the sentence people read (said on stderr too).
int Finish(nlohmann::ordered_json& doc, bool json, int status, const char* reasonWord,
           const std::string& message, bool said = false) {
  if (!said && !message.empty()) SayError(message);
  if (json) {
    doc["exit_status"] = status;
    if (status != kExitOk) {
      doc["reason"] = reasonWord;
      doc["message"] = message;
    }
    std::cout << doc.dump(2) << "\n";
  }
  return status;
}

int RunInfo(const InfoOptions& options) {
  std::optional<FirmwareIdentity> identity;
  const std::optional<PackageHeader> header =
      ReadPackageHeader(options.package, options.bundle, identity);
  if (!header) return kExitInputRefused;
  const PackageSettings& s = header->settings;
  if (identity && !options.json) std::printf("%s\n", IdentityLine(*identity).c_str());

  struct Pair {
    const char* name;
    std::uint16_t vid;
    std::uint16_t pid;
  };
  const Pair pairs[] = {{"primary", s.PrimaryVid, s.PrimaryPid},
                        {"secondary", s.SecondaryVid, s.SecondaryPid}};

  nlohmann::ordered_json doc;
  if (identity) doc["firmware"] = IdentityJson(*identity);
  doc["package"] = {{"chip_type", s.ChipType},
                    {"primary", IdPairJson(s.PrimaryVid, s.PrimaryPid)},
                    {"secondary", IdPairJson(s.SecondaryVid, s.SecondaryPid)}};
  doc["device"] = nullptr;
  doc["selectors"] = nlohmann::ordered_json::array();
  // A bus that is not there is said as such, as list and upgrade say it.
  {
    std::string error;
    bool noBus = false;
    if (!ListInterfaces(error, &noBus) && noBus)
      return Finish(doc, options.json, kExitNoDevice, reason::kNoBus, NoBusMessage());
  }
  // Nothing is sent before the device is chosen; from here the library's
  // searches stay at its port.
  const OneDevice choice = ChooseOneDevice(
      "info", options.port, PackageIds{s.PrimaryVid, s.PrimaryPid, s.SecondaryVid, s.SecondaryPid},
      false);
  if (choice.exitStatus) {
    doc["devices"] = DevicesJson(choice.devices);
    return Finish(doc, options.json, *choice.exitStatus, choice.reason.c_str(), choice.message,
                  true);
  }

  const Pair* found = nullptr;
  int outcome = IAPEXT_SEARCH_NONE;
  long holder = 0;
  for (const Pair& pair : pairs) {
    if (McuProgramIAP_SearchDevEx(pair.vid, pair.pid) != 0) {
      found = &pair;
      break;
    }
    // What stopped the search, the most telling of the two pairs'.
    const int last = IapExt_LastSearchOutcome();
    if (last == IAPEXT_SEARCH_IN_USE) holder = IapExt_LastSearchHolderPid();
    if (outcome == IAPEXT_SEARCH_NONE) outcome = last;
  }

  if (found == nullptr) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x:%04x or %04x:%04x", s.PrimaryVid, s.PrimaryPid,
                  s.SecondaryVid, s.SecondaryPid);
    switch (outcome) {
      case IAPEXT_SEARCH_IN_USE:
        return Finish(
            doc, options.json, kExitInUse, reason::kInUse,
            Say({"the device ({1}) is in use by another program{2}",
                 "设备（{1}）正被其他程序占用{2}"},
                {ids, holder > 0 ? Say({" (process {1})", "（进程 {1}）"}, {std::to_string(holder)})
                                 : std::string()}));
      case IAPEXT_SEARCH_NO_BUS:
        return Finish(doc, options.json, kExitNoDevice, reason::kNoBus, NoBusMessage());
      case IAPEXT_SEARCH_NOT_ANSWERING:
        return Finish(doc, options.json, kExitNoDevice, reason::kNotAnswering,
                      Say({"a device of the package ({1}) is plugged in but did not answer what "
                           "it is",
                           "该固件包的设备（{1}）已连接，但没有应答它是什么设备"},
                          {ids}));
      case IAPEXT_SEARCH_NO_PERMISSION:
        return Finish(doc, options.json, kExitNoDevice, reason::kNoPermission,
                      Say({"a device of the package ({1}) is plugged in but this user may not "
                           "open it",
                           "该固件包的设备（{1}）已连接，但当前用户无权打开它"},
                          {ids}));
      case IAPEXT_SEARCH_TOO_MANY_FILES:
        return Finish(doc, options.json, kExitTooManyFiles, reason::kTooManyFiles,
                      Say({"a device of the package ({1}) is plugged in but could not be opened: "
                           "too many open files (raise the limit, e.g. with ulimit -n)",
                           "该固件包的设备（{1}）已连接，但无法打开：打开的文件过多（请提高上限，"
                           "例如用 ulimit -n）"},
                          {ids}));
      default:
        return Finish(
            doc, options.json, kExitNoDevice, reason::kNoDevice,
            Say({"no device of the package ({1}) was found", "未找到该固件包的设备（{1}）"},
                {ids}));
    }
  }
  // Read what the system says of the interface while nothing holds it.
  McuProgramIAP_CloseDevice();
  const std::optional<InterfaceRecord> record =
      FindInterface(found->vid, found->pid, choice.chosen);

  // Each selector as the upgrade asks it: a fresh link, the identification,
  // then the record.
  std::vector<SelectorAnswer> answers;
  // The selectors the devices know, in the order the upgrade runs its targets.
  for (const TargetInfo& target : kTargets) {
    SelectorAnswer a;
    a.selector = TargetSelector(target);
    a.target = target.label;
    const bool linked = McuProgramIAP_SearchDevEx(found->vid, found->pid) != 0;
    if (linked) {
      a.identification = McuProgramIAP_GetFirmwareCnt_KEZ();
      DeviceInfo info{};
      if (a.identification != 0 && McuProgramIAP_GetDevInfo(a.selector, &info) != 0) a.info = info;
    }
    if (!a.info) a.failure = LastFailure(linked);
    answers.push_back(a);
  }
  McuProgramIAP_CloseDevice();
  // A device that answers none of them is not answering, whatever it showed
  // itself as.
  const bool anyAnswer =
      std::any_of(answers.begin(), answers.end(), [](const SelectorAnswer& a) { return a.info; });

  if (options.json) {
    nlohmann::ordered_json device;
    if (record) {
      device = ToJson(*record);
    } else {
      device = IdPairJson(found->vid, found->pid);
    }
    device["pair"] = found->name;
    doc["device"] = device;
    for (const SelectorAnswer& a : answers) doc["selectors"].push_back(AnswerJson(a));
  } else {
    char ids[48];
    std::snprintf(ids, sizeof ids, "%04x:%04x (%s identifiers)", found->vid, found->pid,
                  found->name);
    std::printf("device    %s\n", ids);
    if (record) {
      std::printf("path      %s\n", PrintableText(record->path).c_str());
      std::printf("port      %s\n", record->port ? PrintableText(*record->port).c_str() : "-");
      std::printf("product   %s\n", record->product
                                        ? ("\"" + PrintableText(*record->product) + "\"").c_str()
                                        : "(unreadable)");
    }
    for (const SelectorAnswer& a : answers) PrintAnswer(a);
    std::fflush(stdout);
  }
  if (!anyAnswer) {
    // Said as what it left unanswered: what it is, or its information.
    const bool identified = std::any_of(answers.begin(), answers.end(),
                                        [](const SelectorAnswer& a) { return a.identification; });
    return Finish(doc, options.json, kExitNoDevice, reason::kNotAnswering,
                  identified ? Say({"the device ({1}) is plugged in but did not answer the device "
                                    "information request",
                                    "设备（{1}）已连接，但没有应答设备信息请求"},
                                   {PairText({found->vid, found->pid})})
                             : Say({"the device ({1}) is plugged in but did not answer what it is",
                                    "设备（{1}）已连接，但没有应答它是什么设备"},
                                   {PairText({found->vid, found->pid})}));
  }
  return Finish(doc, options.json, kExitOk, nullptr, "");
}

}  // namespace

void RegisterInfoCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* cmd = app.add_subcommand(
      "info",
      "Find the package's device and print what it reports (identification, device "
      "information per target), changing nothing on it");
  cmd->add_option("--package", options->package,
                  "package resource file (as resource 151) instead of the embedded one");
  cmd->add_option("--bundle", options->bundle, "signed firmware bundle whose package to use")
      ->excludes("--package");
  cmd->add_option("--port", options->port,
                  "ask the device at this port (as list shows it, e.g. 1-2.3); needed when several "
                  "devices of the package are plugged in (IAP_PORT does the same)")
      ->check(NotEmpty());
  cmd->add_flag("--json", options->json, "print one JSON document (keys in docs/json-events.md)");
  cmd->callback([options, &exitCode] { exitCode = RunInfo(*options); });
}

}  // namespace kez::cli
