// What list and info show of a HID interface: what the searches look at
// (identifiers, the "mi_XX" marker, report lengths), the product string and
// where the device sits.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hid_backend.h"

namespace kez::cli {

// The searches accept interface 4 with 65-byte reports only.
inline constexpr int kIapInterface = 4;
inline constexpr std::uint32_t kIapReportLength = 65;

struct InterfaceRecord {
  std::optional<std::string> path;
  std::optional<int> interfaceNumber;  // from the path's "mi_XX" marker
  bool opened = false;
  bool permissionDenied = false;
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::optional<std::uint32_t> inputReportLength;
  std::optional<std::uint32_t> outputReportLength;
  std::optional<std::string> product;
  std::optional<std::string> port;

  // Interface 4 with 65-byte reports: what the searches would keep.
  bool IapCandidate() const {
    return interfaceNumber == kIapInterface && inputReportLength == kIapReportLength &&
           outputReportLength == kIapReportLength;
  }
};

// Every interface the backend enumerates, each opened only while it is read
// (nothing stays open, so a search that follows finds them free). nullopt
// (with `error` set) when enumeration fails.
std::optional<std::vector<InterfaceRecord>> ListInterfaces(
    iap::HidBackend& backend, const std::set<std::string>& deniedNodes, std::string& error);

// The device node part of a native interface path ("/dev/hidraw3&vid_...").
std::string DeviceNode(const std::string& path);

// One interface as a JSON object; device texts pass through PrintableText.
nlohmann::ordered_json ToJson(const InterfaceRecord& record);

// Whether the library will use the virtual bus (IAP_VHID_DIR set).
bool UsesVirtualBus();

}  // namespace kez::cli
