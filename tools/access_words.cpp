#include "access_words.h"

#include <set>

#include "access_advice.h"

namespace kez::cli {

namespace {

// The device node part of a native interface path ("/dev/hidraw3&vid_...").
std::string DeviceNode(const std::string& path) { return path.substr(0, path.find('&')); }

}  // namespace

std::vector<DeniedHidNode> DeniedNodes(const std::vector<InterfaceRecord>& records) {
  std::vector<DeniedHidNode> denied;
  // A node with several collections is listed once per collection.
  std::set<std::string> seen;
  for (const InterfaceRecord& r : records) {
    if (!r.permissionDenied || r.virtualBus) continue;
    if (!seen.insert(DeviceNode(r.path)).second) continue;
    DeniedHidNode node{r.path, r.vendorId.value_or(0), r.productId.value_or(0), std::nullopt,
                       r.iapInterface};
    if (r.interfaceNumber) node.usbInterface = static_cast<std::uint8_t>(*r.interfaceNumber);
    denied.push_back(std::move(node));
  }
  return denied;
}

std::vector<DeniedHidNode> KeepDeviceNodes(const std::vector<DeniedHidNode>& nodes,
                                           const std::vector<UsbIds>& devices) {
  std::vector<DeniedHidNode> kept;
  for (const DeniedHidNode& node : nodes) {
    if (!node.iapInterface) continue;
    for (const UsbIds& ids : devices) {
      if (node.vid == ids.vid && node.pid == ids.pid) {
        kept.push_back(node);
        break;
      }
    }
  }
  return kept;
}

// The words are the platform's: it knows what hands a node to the user.
std::string HidAccessAdvice(const std::vector<DeniedHidNode>& nodes) {
  std::vector<iap::DeniedHidNode> native;
  native.reserve(nodes.size());
  for (const DeniedHidNode& node : nodes)
    native.push_back({node.path, node.vid, node.pid, node.usbInterface});
  return iap::HidAccessAdvice(native);
}

}  // namespace kez::cli
