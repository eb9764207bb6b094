/*
 * Reads what can be learned of each HID interface into records and turns a record into JSON.
 * ListInterfaces walks the backend's enumeration, takes path, product and port from the set, and
 * opens the device briefly for its identifiers and report lengths. Whatever could not be read
 * stays an empty optional, which ToJson writes as null, so a reader can tell "unknown" from zero.
 */
#include "hid_listing.h"

#include <cstdlib>
#include <regex>

#include "text_safety.h"

namespace kez::cli {

namespace {

// The "mi_XX" marker of an interface path (two hex digits), as the searches
// read it.
std::optional<int> InterfaceNumber(const std::string& path) {
  // Matches lower-case text only, and the first marker wins: "mi_04" gives 4, "mi_1a" gives 26.
  // Two hex digits are guaranteed by the match, so stoi cannot throw.
  static const std::regex marker("mi_([0-9a-f]{2})");
  std::smatch m;
  if (!std::regex_search(path, m, marker)) return std::nullopt;
  return std::stoi(m[1].str(), nullptr, 16);
}

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  // A default-constructed JSON value is null.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json TextOrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(PrintableText(*text)) : nlohmann::ordered_json();
}

}  // namespace

// Without an '&' find gives npos, and the whole path is returned.
std::string DeviceNode(const std::string& path) { return path.substr(0, path.find('&')); }

bool UsesVirtualBus() {
  // Set and not empty means the virtual bus, whether or not it names a
  // usable directory: the library never falls back to real devices then.
  const char* dir = std::getenv("IAP_VHID_DIR");
  return dir != nullptr && *dir != '\0';
}

std::optional<std::vector<InterfaceRecord>> ListInterfaces(
    iap::HidBackend& backend, const std::set<std::string>& deniedNodes, std::string& error) {
  std::unique_ptr<iap::HidInterfaceSet> set = backend.Enumerate();
  if (!set) {
    error = "the HID interfaces cannot be enumerated";
    return std::nullopt;
  }
  std::vector<InterfaceRecord> records;
  for (std::uint32_t index = 0;; ++index) {
    const auto step = set->Interface(index);
    if (step == iap::HidInterfaceSet::Step::NoMore) break;
    // An error discards the records gathered so far, so the caller never gets a partial list. A
    // failure at index 2 reports "after 2 interfaces".
    if (step == iap::HidInterfaceSet::Step::Error) {
      error = "enumeration failed after " + std::to_string(index) + " interfaces";
      return std::nullopt;
    }
    InterfaceRecord r;
    r.path = set->Path(index);
    if (r.path) r.interfaceNumber = InterfaceNumber(*r.path);
    r.product = set->ProductString(index);
    r.port = set->Port(index);
    // The handle lives for this pass of the loop only, which closes it before the next interface
    // is opened. An interface without a path is recorded but not opened.
    std::unique_ptr<iap::HidDevice> device =
        r.path ? backend.Open(*r.path, iap::OpenMode::Blocking) : nullptr;
    r.opened = device != nullptr;
    if (!device) {
      // deniedNodes holds device nodes, not full interface paths, hence the cut by DeviceNode.
      r.permissionDenied = r.path && deniedNodes.count(DeviceNode(*r.path)) != 0;
    } else {
      std::uint16_t vid = 0;
      std::uint16_t pid = 0;
      if (device->GetAttributes(vid, pid)) {
        r.vendorId = vid;
        r.productId = pid;
      }
      std::uint32_t in = 0;
      std::uint32_t out = 0;
      if (device->GetCaps(in, out)) {
        r.inputReportLength = in;
        r.outputReportLength = out;
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

nlohmann::ordered_json ToJson(const InterfaceRecord& r) {
  nlohmann::ordered_json j;
  j["path"] = TextOrNull(r.path);
  j["interface"] = OrNull(r.interfaceNumber);
  j["vendor_id"] = OrNull(r.vendorId);
  j["product_id"] = OrNull(r.productId);
  j["input_report_length"] = OrNull(r.inputReportLength);
  j["output_report_length"] = OrNull(r.outputReportLength);
  j["product"] = TextOrNull(r.product);
  j["port"] = TextOrNull(r.port);
  j["opened"] = r.opened;
  j["permission_denied"] = r.permissionDenied;
  j["iap_candidate"] = r.IapCandidate();
  return j;
}

}  // namespace kez::cli
