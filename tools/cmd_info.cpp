// kez-iaptool info: find the package's device (either identifier pair) and
// print what it reports, without changing it: the identification value and
// the device information record for each target selector. Only the searches,
// the identification and the device-information command are sent; nothing
// here erases, writes, ends, restarts or sets anything.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "cli_words.h"
#include "subcommands.h"
#include "device_select.h"
#include "exit_codes.h"
#include "file_io.h"
#include "bus_listing.h"
#include "firmware_source.h"
#include "package_header.h"
#include "package_state.h"
#include "resources.h"
#include "unscramble.h"
#include "text_safety.h"
#include "targets.h"

namespace kez::cli {

namespace {

struct InfoOptions {
  std::string package;
  std::string bundle;
  std::string port;
  bool json = false;
};

struct SelectorAnswer {
  std::uint8_t selector = 0;
  const char* target = "";
  int identification = 0;  // 0: the device gave none
  std::optional<DeviceInfo> info;
  // Why the answers stop short, when they do.
  std::optional<std::string> failure;
};

// Why the last library command failed, from its last transfer: a transfer
// that moved means the device's reply itself was refused.
std::string FailureReason(bool found) {
  if (!found) return "device not found";
  switch (IapExt_LastTransferStatus()) {
    case IAPEXT_XFER_OK: return "refused by the device";
    case IAPEXT_XFER_TIMEOUT: return "time-out";
    case IAPEXT_XFER_GONE: return "device gone";
    case IAPEXT_XFER_NO_LINK: return "no link";
    case IAPEXT_XFER_ABORTED: return "aborted";
    default: return "transfer refused";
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
      std::cerr << "info: error: " << error << "\n";
      return std::nullopt;
    }
    identity = firmware->identity;
    std::copy(resource->begin(), resource->end(), package.begin());
  } else if (!file.empty()) {
    std::string error;
    const auto bytes = ReadWholeFile(file, kImageBufferSize, error);
    if (!bytes) {
      std::cerr << "info: error: " << error << "\n";
      return std::nullopt;
    }
    std::copy(bytes->begin(), bytes->end(), package.begin());
  } else {
    const auto resource = EmbeddedResources().Find(kPackageResourceId);
    if (!resource || resource->size() > kImageBufferSize) {
      std::cerr << "info: error: this program carries no package\n";
      return std::nullopt;
    }
    std::copy(resource->begin(), resource->end(), package.begin());
  }
  Unscramble(package);
  const PackageHeader header = *ReadHeader(package);
  if (!header.HasMagic()) {
    std::cerr << "info: error: "
              << (file.empty() ? std::string("the embedded package") : DisplayName(file, false))
              << ": not a package (bad Magic after unscrambling)\n";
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
  j["failure"] = a.failure ? nlohmann::ordered_json(*a.failure) : nlohmann::ordered_json();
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
  if (a.failure) line += " (" + *a.failure + ")";
  std::printf("%s\n", line.c_str());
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
                    {"primary_vid", s.PrimaryVid},
                    {"primary_pid", s.PrimaryPid},
                    {"secondary_vid", s.SecondaryVid},
                    {"secondary_pid", s.SecondaryPid}};
  // Nothing is sent before the device is chosen; from here the library's
  // searches stay at its port.
  const OneDevice choice = ChooseOneDevice(
      "info", options.port, PackageIds{s.PrimaryVid, s.PrimaryPid, s.SecondaryVid, s.SecondaryPid},
      false);
  if (choice.exitStatus) {
    if (options.json) {
      doc["device"] = nullptr;
      doc["selectors"] = nlohmann::ordered_json::array();
      doc["devices"] = DevicesJson(choice.devices);
      doc["error"] = {{"reason", choice.reason}, {"message", choice.message}};
      std::cout << doc.dump(2) << "\n";
    }
    return *choice.exitStatus;
  }

  const Pair* found = nullptr;
  bool inUse = false;
  long holder = 0;
  for (const Pair& pair : pairs) {
    if (McuProgramIAP_SearchDevEx(pair.vid, pair.pid) != 0) {
      found = &pair;
      break;
    }
    if (IapExt_LastSearchOutcome() == IAPEXT_SEARCH_IN_USE) {
      inUse = true;
      holder = IapExt_LastSearchHolderPid();
    }
  }

  if (found == nullptr) {
    if (options.json) {
      doc["device"] = nullptr;
      doc["selectors"] = nlohmann::ordered_json::array();
      std::cout << doc.dump(2) << "\n";
    }
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x:%04x or %04x:%04x", s.PrimaryVid, s.PrimaryPid,
                  s.SecondaryVid, s.SecondaryPid);
    if (inUse) {
      std::cerr << "info: the device (" << ids << ") is in use by another program";
      if (holder > 0) std::cerr << " (process " << holder << ")";
      std::cerr << "\n";
      return kExitInUse;
    }
    std::cerr << "info: no device of the package (" << ids << ") was found\n";
    return kExitNoDevice;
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
    if (!a.info) a.failure = FailureReason(linked);
    answers.push_back(a);
  }
  McuProgramIAP_CloseDevice();

  if (options.json) {
    nlohmann::ordered_json device;
    if (record) {
      device = ToJson(*record);
    } else {
      device = {{"vendor_id", found->vid}, {"product_id", found->pid}};
    }
    device["pair"] = found->name;
    doc["device"] = device;
    doc["selectors"] = nlohmann::ordered_json::array();
    for (const SelectorAnswer& a : answers) doc["selectors"].push_back(AnswerJson(a));
    std::cout << doc.dump(2) << "\n";
    return kExitOk;
  }
  char ids[48];
  std::snprintf(ids, sizeof ids, "%04x:%04x (%s identifiers)", found->vid, found->pid, found->name);
  std::printf("device    %s\n", ids);
  if (record) {
    std::printf("path      %s\n", PrintableText(record->path).c_str());
    std::printf("port      %s\n", record->port ? PrintableText(*record->port).c_str() : "-");
    std::printf("product   %s\n", record->product
                                      ? ("\"" + PrintableText(*record->product) + "\"").c_str()
                                      : "(unreadable)");
  }
  for (const SelectorAnswer& a : answers) PrintAnswer(a);
  return kExitOk;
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
                  "devices of the package are plugged in (IAP_PORT does the same)");
  cmd->add_flag("--json", options->json, "print one JSON document (keys in the README)");
  cmd->callback([options, &exitCode] { exitCode = RunInfo(*options); });
}

}  // namespace kez::cli
