// kez-iaptool list: the HID interfaces the device library can see, with what
// the searches look at (identifiers, the "mi_XX" marker, report lengths), the
// product string where it can be read and the port the device sits at.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "hid_listing.h"
#include "platform/hid_backend.h"
#include "platform/access_advice.h"
#include "text_safety.h"

namespace kez::cli {

namespace {

void PrintText(const std::vector<InterfaceRecord>& records) {
  for (const InterfaceRecord& r : records) {
    std::printf("%s\n", r.path ? PrintableText(*r.path).c_str() : "(path unavailable)");
    std::string line = "  interface ";
    line += r.interfaceNumber ? std::to_string(*r.interfaceNumber) : std::string("-");
    line += "  port " + (r.port ? PrintableText(*r.port) : std::string("-"));
    if (!r.opened) {
      line += r.permissionDenied ? "  cannot be opened: permission denied" : "  cannot be opened";
    } else {
      char ids[32];
      if (r.vendorId && r.productId) {
        std::snprintf(ids, sizeof ids, "  id %04x:%04x", *r.vendorId, *r.productId);
        line += ids;
      } else {
        line += "  id unreadable";
      }
      if (r.inputReportLength && r.outputReportLength) {
        line += "  reports in " + std::to_string(*r.inputReportLength) + " out " +
                std::to_string(*r.outputReportLength);
      } else {
        line += "  reports unreadable";
      }
    }
    std::printf("%s\n", line.c_str());
    if (r.product) std::printf("  product \"%s\"\n", PrintableText(*r.product).c_str());
    if (r.IapCandidate()) std::printf("  IAP interface (interface 4, 65-byte reports)\n");
  }
  if (records.empty()) std::printf("No HID interfaces found.\n");
}

int RunList(bool json) {
  std::unique_ptr<iap::HidBackend> backend = iap::CreateDefaultBackend();
  if (!backend) {
    std::fprintf(stderr, "kez-iaptool list: the HID interfaces cannot be enumerated\n");
    return kExitFailed;
  }

  // hidraw nodes belong to root unless a udev rule hands them to the user;
  // the virtual bus has no such thing.
  const std::vector<iap::DeniedHidNode> denied =
      UsesVirtualBus() ? std::vector<iap::DeniedHidNode>{} : iap::FindDeniedHidNodes();
  std::set<std::string> deniedNodes;
  for (const auto& node : denied) deniedNodes.insert(DeviceNode(node.path));

  std::string error;
  const auto records = ListInterfaces(*backend, deniedNodes, error);
  if (!records) {
    std::fprintf(stderr, "kez-iaptool list: %s\n", error.c_str());
    return kExitFailed;
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["interfaces"] = nlohmann::ordered_json::array();
    for (const InterfaceRecord& r : *records) doc["interfaces"].push_back(ToJson(r));
    std::cout << doc.dump(2) << "\n";
  } else {
    PrintText(*records);
  }
  if (!denied.empty()) std::fprintf(stderr, "%s", iap::HidAccessAdvice(denied).c_str());
  return kExitOk;
}

}  // namespace

void RegisterListCommand(CLI::App& app, int& exitCode) {
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand(
      "list", "List the HID interfaces the device library sees (set IAP_VHID_DIR for a virtual bus)");
  cmd->add_flag("--json", *json, "print one JSON document (keys in the README)");
  cmd->callback([json, &exitCode] { exitCode = RunList(*json); });
}

}  // namespace kez::cli
