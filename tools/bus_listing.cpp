/*
 * Asks the device library for the interfaces on the bus, copies each C entry into an
 * InterfaceRecord, and turns records into JSON. Flags in an entry decide which optional fields get
 * a value, and an empty optional ends up as JSON null, so "not known" stays distinct from zero up
 * to the output. Records keep the path, product and port texts raw; they pass through
 * PrintableText only when the JSON is built.
 */
#include "bus_listing.h"

#include <cstdio>

#include "McuProgramIAPExt.h"
#include "cli_words.h"
#include "text_safety.h"
#include "tool_environment.h"

namespace kez::cli {

namespace {

// A set that changes between the count and the fill is asked again, a few
// times at most: a bus that never holds still is reported, not chased.
constexpr int kEnumerationAttempts = 4;
constexpr std::uint32_t kFirstCapacity = 16;

// A default-constructed ordered_json is null, so the key still appears in the object when there is
// no value.
template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json TextOrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(PrintableText(*text)) : nlohmann::ordered_json();
}

InterfaceRecord FromEntry(const IapExtInterface& e) {
  InterfaceRecord r;
  r.path = e.path;
  // Zero is a real interface number and is kept; a negative one leaves the field empty.
  if (e.interfaceNumber >= 0) r.interfaceNumber = e.interfaceNumber;
  r.opened = (e.flags & IAPEXT_IF_OPENED) != 0;
  r.permissionDenied = e.access == IAPEXT_ACCESS_NO_PERMISSION;
  r.iapInterface = (e.flags & IAPEXT_IF_IAP_INTERFACE) != 0;
  r.iapCandidate = (e.flags & IAPEXT_IF_CANDIDATE) != 0;
  r.virtualBus = (e.flags & IAPEXT_IF_VIRTUAL) != 0;
  r.held = e.access == IAPEXT_ACCESS_HELD;
  r.holderPid = static_cast<long>(e.holderPid);
  if (e.flags & IAPEXT_IF_IDS) {
    r.vendorId = e.vendorId;
    r.productId = e.productId;
  }
  if (e.flags & IAPEXT_IF_REPORTS) {
    r.inputReportLength = e.inputReportLength;
    r.outputReportLength = e.outputReportLength;
  }
  if (e.flags & IAPEXT_IF_PRODUCT) r.product = std::string(e.product);
  if (e.flags & IAPEXT_IF_PORT) r.port = std::string(e.port);
  return r;
}

}  // namespace

// Offers the library a buffer and repeats with a larger one while it answers IAPEXT_ENUM_MORE. If
// every attempt ends that way, the loop runs out and the caller gets the same general error as for
// an unknown result.
std::optional<std::vector<InterfaceRecord>> ListInterfaces(std::string& error, bool* noBus) {
  if (noBus != nullptr) *noBus = false;
  std::vector<IapExtInterface> entries(kFirstCapacity);
  for (int attempt = 0; attempt < kEnumerationAttempts; ++attempt) {
    std::uint32_t count = 0;
    const int result =
        IapExt_EnumerateInterfaces(entries.data(), sizeof(IapExtInterface),
                                   static_cast<std::uint32_t>(entries.size()), &count);
    // With 20 reported against the first 16 slots, the next call offers 28.
    if (result == IAPEXT_ENUM_MORE) {
      // Room for a few that may arrive before the next call.
      entries.resize(std::size_t{count} + 8);
      continue;
    }
    // The entries read so far are dropped, so a caller never takes a partial list for the whole
    // bus; the count survives only in the error text.
    if (result == IAPEXT_ENUM_INCOMPLETE) {
      error = "enumeration failed after " + std::to_string(count) + " interfaces";
      return std::nullopt;
    }
    if (result == IAPEXT_ENUM_NO_BUS) {
      if (noBus != nullptr) *noBus = true;
      error = "IAP_VHID_DIR names no usable directory";
      return std::nullopt;
    }
    if (result != IAPEXT_ENUM_OK) break;
    std::vector<InterfaceRecord> records;
    records.reserve(count);
    // Only the first `count` slots were filled; the buffer is usually larger.
    for (std::uint32_t i = 0; i < count; ++i) records.push_back(FromEntry(entries[i]));
    return records;
  }
  error = "the HID interfaces cannot be enumerated";
  return std::nullopt;
}

// Reads the variable again for the message; if it is unset by now, the quotes are empty.
std::string NoBusMessage() {
  return Say({"IAP_VHID_DIR names \"{1}\", which is not a usable directory: no HID interfaces can "
              "be listed. Check the variable, or unset it to use the system's devices.",
              "IAP_VHID_DIR 指向的 \"{1}\" 不是可用的目录：无法列出 HID "
              "接口。请检查该变量，或取消设置它以使用系统的设备。"},
             {PrintableText(EnvironmentValue("IAP_VHID_DIR").value_or(""))});
}

std::string IdText(std::uint16_t id) {
  // "0x", four digits and the terminator take 7 bytes, so any 16-bit id fits; 0x45 is padded to
  // "0x0045".
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", id);
  return text;
}

nlohmann::ordered_json IdPairJson(std::uint16_t vendorId, std::uint16_t productId) {
  return {{"vendor_id", IdText(vendorId)}, {"product_id", IdText(productId)}};
}

// iapInterface, virtualBus, held and holderPid are left out of the object.
nlohmann::ordered_json ToJson(const InterfaceRecord& r) {
  nlohmann::ordered_json j;
  j["path"] = PrintableText(r.path);
  j["interface"] = OrNull(r.interfaceNumber);
  // Identifiers and report lengths as read from the device itself.
  const auto id = [&](const std::optional<std::uint16_t>& v) {
    // An id known only from the system's listing is written as null, although the record holds it.
    return r.opened && v ? nlohmann::ordered_json(IdText(*v)) : nlohmann::ordered_json();
  };
  j["vendor_id"] = id(r.vendorId);
  j["product_id"] = id(r.productId);
  j["input_report_length"] = OrNull(r.inputReportLength);
  j["output_report_length"] = OrNull(r.outputReportLength);
  j["product"] = TextOrNull(r.product);
  j["port"] = TextOrNull(r.port);
  j["opened"] = r.opened;
  j["permission_denied"] = r.permissionDenied;
  j["iap_candidate"] = r.iapCandidate;
  return j;
}

}  // namespace kez::cli
