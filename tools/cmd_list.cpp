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
#include "cli_messages.h"
#include "cli_words.h"
#include "subcommands.h"
#include "exit_codes.h"
#include "reasons.h"
#include "text_safety.h"
#include "tool_environment.h"

namespace kez::cli {

namespace {

// Enumerates the HID interfaces once and shows the records as text or as one JSON document.
// RunList makes the single ListInterfaces call and passes its records to PrintText or ToJson, then
// draws the access advice from those same records. A failed enumeration gives a non-zero outcome
// of its own, while an empty list is an ordinary success. Messages and advice stay out of the JSON
// text, which is the only thing the JSON form writes to std::cout.
void PrintText(const std::vector<InterfaceRecord>& records) {
  for (const InterfaceRecord& r : records) {
    std::printf("%s\n", PrintableText(r.path).c_str());
    std::string line = "  interface ";
    line += r.interfaceNumber ? std::to_string(*r.interfaceNumber) : std::string("-");
    line += "  port " + (r.port ? PrintableText(*r.port) : std::string("-"));
    // Identifiers and report lengths are shown only for an interface that was opened. Denied
    // permission is worded apart from other failures to open.
    if (!r.opened) {
      line += r.permissionDenied ? "  cannot be opened: permission denied" : "  cannot be opened";
    } else {
      char ids[32];
      // Both halves are needed: a vendor without a product counts as unreadable. The report
      // lengths below follow the same rule.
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
    // Tested apart from opened, so a product string that is known is printed even for an interface
    // that could not be opened.
    if (r.product) std::printf("  product \"%s\"\n", PrintableText(*r.product).c_str());
    if (r.iapCandidate) std::printf("  IAP interface (interface 4, 65-byte reports)\n");
  }
  if (records.empty()) std::printf("No HID interfaces found.\n");
}

int RunList(bool json) {
  std::string error;
  bool noBus = false;
  const auto records = ListInterfaces(error, &noBus);
  // No value means the enumeration failed; an empty vector is a valid answer and goes on to the
  // normal output.
  if (!records) {
    // A mistyped IAP_VHID_DIR is said as such, with the folder it names; a
    // JSON reader still gets a document, which says why.
    const std::string message =
        noBus
            ? NoBusMessage()
            : Say({"the HID interfaces cannot be enumerated ({1}).", "无法枚举 HID 接口（{1}）。"},
                  {error});
    SayError(message);
    // A missing bus counts as no device, and other enumeration failures as a general failure; the
    // reason word below splits on the same flag.
    const int status = noBus ? kExitNoDevice : kExitFailed;
    if (json) {
      nlohmann::ordered_json doc;
      // Kept as an empty array so that a reader can loop over interfaces on failure just as on
      // success.
      doc["interfaces"] = nlohmann::ordered_json::array();
      doc["exit_status"] = status;
      doc["reason"] = noBus ? reason::kNoBus : reason::kRefused;
      doc["message"] = message;
      std::cout << doc.dump(2) << "\n";
    }
    return status;
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["interfaces"] = nlohmann::ordered_json::array();
    for (const InterfaceRecord& r : *records) doc["interfaces"].push_back(ToJson(r));
    doc["exit_status"] = kExitOk;
    std::cout << doc.dump(2) << "\n";
  } else {
    PrintText(*records);
  }
  // Runs after either output form and leaves the status at kExitOk, so interfaces that were denied
  // do not make the listing fail.
  const std::string advice = HidAccessAdvice(DeniedNodes(*records));
  // Goes to stderr so that JSON on standard output stays parseable, and through "%s" so that a
  // percent sign in the advice is not taken as a format.
  if (!advice.empty() && !Quiet()) std::fprintf(stderr, "%s", advice.c_str());
  return kExitOk;
}

}  // namespace

void RegisterListCommand(CLI::App& app, int& exitCode) {
  // Shared because the parser writes the flag and the callback reads it after this function has
  // returned.
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand(
      "list",
      "List the HID interfaces the device library sees (set IAP_VHID_DIR for a virtual bus)");
  cmd->add_flag("--json", *json, "print one JSON document (keys in docs/json-events.md)");
  cmd->callback([json, &exitCode] { exitCode = RunList(*json); });
}

}  // namespace kez::cli
