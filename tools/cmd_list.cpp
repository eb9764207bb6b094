// kez-iaptool list: the HID interfaces the device library can see, with what
// the searches look at (identifiers, the "mi_XX" marker, report lengths), the
// product string where it can be read and the port the device sits at.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "access_words.h"
#include "bus_listing.h"
#include "cli_words.h"
#include "subcommands.h"
#include "exit_codes.h"
#include "text_safety.h"
#include "tool_environment.h"

namespace kez::cli {

namespace {

void PrintText(const std::vector<InterfaceRecord>& records) {
  for (const InterfaceRecord& r : records) {
    std::printf("%s\n", PrintableText(r.path).c_str());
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
    if (r.iapCandidate) std::printf("  IAP interface (interface 4, 65-byte reports)\n");
  }
  if (records.empty()) std::printf("No HID interfaces found.\n");
}

int RunList(bool json) {
  std::string error;
  bool noBus = false;
  const auto records = ListInterfaces(error, &noBus);
  if (!records) {
    // A mistyped IAP_VHID_DIR is said as such, with the folder it names; a
    // JSON reader still gets a document.
    const std::string dir = EnvironmentValue("IAP_VHID_DIR").value_or("");
    const std::string message =
        noBus
            ? Say({"IAP_VHID_DIR names \"{1}\", which is not a usable directory: no HID interfaces "
                   "can be "
                   "listed. Check the variable, or unset it to list the system's devices.",
                   "IAP_VHID_DIR 指向的 \"{1}\" 不是可用的目录：无法列出 HID "
                   "接口。请检查该变量，或取消设置它以列出系统的设备。"},
                  {PrintableText(dir)})
            : Say({"the HID interfaces cannot be enumerated ({1}).", "无法枚举 HID 接口（{1}）。"},
                  {error});
    std::fprintf(stderr, "kez-iaptool list: %s\n", message.c_str());
    if (json) {
      nlohmann::ordered_json doc;
      doc["interfaces"] = nlohmann::ordered_json::array();
      doc["error"] = {{"reason", "no bus"}, {"message", message}};
      std::cout << doc.dump(2) << "\n";
    }
    return noBus ? kExitNoDevice : kExitFailed;
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["interfaces"] = nlohmann::ordered_json::array();
    for (const InterfaceRecord& r : *records) doc["interfaces"].push_back(ToJson(r));
    std::cout << doc.dump(2) << "\n";
  } else {
    PrintText(*records);
  }
  const std::string advice = HidAccessAdvice(DeniedNodes(*records));
  if (!advice.empty()) std::fprintf(stderr, "%s", advice.c_str());
  return kExitOk;
}

}  // namespace

void RegisterListCommand(CLI::App& app, int& exitCode) {
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand(
      "list",
      "List the HID interfaces the device library sees (set IAP_VHID_DIR for a virtual bus)");
  cmd->add_flag("--json", *json, "print one JSON document (keys in the README)");
  cmd->callback([json, &exitCode] { exitCode = RunList(*json); });
}

}  // namespace kez::cli
