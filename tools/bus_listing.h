// The device library's view of the bus (IapExt_EnumerateInterfaces) as the
// tool prints it: list shows every interface, info the one its device was
// found on, the device choice the package's devices. The tool never walks the
// bus itself: which bus, which port and which interface the upgrade uses are
// the library's to decide.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kez::cli {

struct InterfaceRecord {
  std::string path;
  std::optional<int> interfaceNumber;  // from the path's "mi_XX" marker
  bool opened = false;                 // identifiers and report lengths come from the device
  bool permissionDenied = false;       // the system does not let this user open it
  bool iapInterface = false;           // the interface the upgrade's searches use
  bool iapCandidate = false;           // ...with 65-byte reports: what the searches keep
  bool virtualBus = false;
  bool held = false;  // another program's link holds it
  long holderPid = 0;
  // From the device when opened, otherwise as the system lists them.
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::optional<std::uint32_t> inputReportLength;
  std::optional<std::uint32_t> outputReportLength;
  std::optional<std::string> product;
  std::optional<std::string> port;
};

// Every interface the library's searches walk, each opened by the library
// only while it is read. nullopt (with `error` set) when the bus cannot be
// enumerated; `noBus` (when given) then tells whether IAP_VHID_DIR names no
// usable directory.
std::optional<std::vector<InterfaceRecord>> ListInterfaces(std::string& error,
                                                           bool* noBus = nullptr);

// Why the bus cannot be looked at when IAP_VHID_DIR names no usable
// directory, with the folder it names and what to do, in the current language.
std::string NoBusMessage();

// An identifier as output JSON writes it ("0x4b45"), and a pair of them as
// {"vendor_id": ..., "product_id": ...}.
std::string IdText(std::uint16_t id);
nlohmann::ordered_json IdPairJson(std::uint16_t vendorId, std::uint16_t productId);

// One interface as a JSON object; device texts pass through PrintableText.
nlohmann::ordered_json ToJson(const InterfaceRecord& record);

}  // namespace kez::cli
