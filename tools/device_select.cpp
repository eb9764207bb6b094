#include "device_select.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "McuProgramIAPExt.h"
#include "exit_codes.h"
#include "package_loader.h"
#include "package_state.h"
#include "bus_listing.h"
#include "cli_messages.h"
#include "cli_words.h"
#include "text_safety.h"
#include "tool_environment.h"

namespace kez::cli {

namespace {

bool IsOfPackage(const PackageIds& ids, std::uint16_t vid, std::uint16_t pid) {
  return (vid == ids.primaryVid && pid == ids.primaryPid) ||
         (vid == ids.secondaryVid && pid == ids.secondaryPid);
}

}  // namespace

// Loading the package only to learn its identifiers says nothing: the
// upgrade that follows loads it again and reports what is wrong with it.
std::optional<PackageIds> ReadPackageIds(const ResourceProvider& resources) {
  // The identifiers sit in the header: the image need not be unscrambled.
  const auto header = PeekHeader(resources, kPackageResourceId);
  if (!header) return std::nullopt;
  const PackageSettings& s = header->settings;
  return PackageIds{s.PrimaryVid, s.PrimaryPid, s.SecondaryVid, s.SecondaryPid};
}

namespace {

// The package's devices among `records`, one entry per port, in the bus's order.
std::vector<PresentDevice> PackageDevicesIn(const std::vector<InterfaceRecord>& records,
                                            const PackageIds& ids,
                                            const std::set<std::string>& skipPorts) {
  std::vector<PresentDevice> found;
  std::map<std::string, std::size_t> byPort;
  for (const InterfaceRecord& r : records) {
    if (!r.iapInterface) continue;
    if (r.port && skipPorts.contains(*r.port)) continue;
    // The identifiers as the device itself gives them. The library's look
    // claims nothing, so a device another process is upgrading still counts
    // as present.
    if (!r.opened || !r.vendorId || !r.productId || !IsOfPackage(ids, *r.vendorId, *r.productId))
      continue;
    PresentDevice entry{r.port.value_or(""), r.path, *r.vendorId, *r.productId, r.product};
    // A port without a name cannot be told from another: each such
    // interface stands alone.
    if (!entry.port.empty()) {
      if (byPort.contains(entry.port)) continue;
      byPort[entry.port] = found.size();
    }
    found.push_back(std::move(entry));
  }
  return found;
}

std::string Quoted(const PresentDevice& d) {
  return d.product ? "\"" + PrintableText(*d.product) + "\""
                   : Say({"(no product string)", "（无产品名称）"});
}

}  // namespace

void ConfineToPort(const std::string& port) { IapExt_SetPortScope(port.c_str()); }

std::vector<PresentDevice> FindPackageDevices(const PackageIds& ids,
                                              const std::set<std::string>& skipPorts) {
  std::string error;
  const auto records = ListInterfaces(error);
  if (!records) return {};
  return PackageDevicesIn(*records, ids, skipPorts);
}

void PrintDevices(std::FILE* out, const std::vector<PresentDevice>& devices) {
  for (const PresentDevice& d : devices) {
    std::fprintf(out, "  port %-12s  id %04x:%04x  %s\n",
                 d.port.empty() ? "(unknown)" : PrintableText(d.port).c_str(), d.vid, d.pid,
                 Quoted(d).c_str());
  }
}

nlohmann::ordered_json DevicesJson(const std::vector<PresentDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PresentDevice& d : devices) {
    list.push_back({{"port", d.port.empty() ? nlohmann::ordered_json()
                                            : nlohmann::ordered_json(PrintableText(d.port))},
                    {"vendor_id", IdText(d.vid)},
                    {"product_id", IdText(d.pid)},
                    {"product", d.product ? nlohmann::ordered_json(PrintableText(*d.product))
                                          : nlohmann::ordered_json()},
                    {"path", PrintableText(d.path)}});
  }
  return list;
}

OneDevice ChooseOneDevice(const char* command, const std::string& port, const PackageIds& ids,
                          bool mayAppear) {
  OneDevice choice;
  // Whoever set IAP_PORT has chosen already.
  const std::string wanted = !port.empty() ? port : EnvironmentValue("IAP_PORT").value_or("");
  std::string error;
  if (!wanted.empty()) {
    // The library's own view at the port first (another process's upgrade
    // elsewhere on the bus is not looked at); the whole bus only to name the
    // other ports when nothing is there.
    ConfineToPort(wanted);
    choice.confinedTo = wanted;
    const auto here = ListInterfaces(error);
    // A bus that cannot be looked at is the command's own to report.
    if (!here) return choice;
    for (const PresentDevice& d : PackageDevicesIn(*here, ids, {})) {
      if (d.port == wanted && !choice.chosen) choice.chosen = d;
    }
    // Something else at the port (not ours, not ours to open) is the
    // search's to tell apart; only an empty port is refused here.
    if (!here->empty() || mayAppear) return choice;
    ConfineToPort("");
    const auto everywhere = ListInterfaces(error);
    ConfineToPort(wanted);
    if (everywhere) choice.devices = PackageDevicesIn(*everywhere, ids, {});
    choice.exitStatus = kExitNoDevice;
    choice.reason = "no such port";
    std::string ports;
    for (const PresentDevice& d : choice.devices) {
      if (d.port.empty()) continue;
      ports += (ports.empty() ? "" : ", ") + PrintableText(d.port);
    }
    choice.message =
        ports.empty()
            ? Say({"nothing is plugged in at port {1}, and no device of this package is plugged in "
                   "anywhere; nothing was sent.",
                   "端口 {1} 上没有设备，也没有插入此固件包的任何设备；未发送任何数据。"},
                  {PrintableText(wanted)})
            : Say({"nothing is plugged in at port {1}; nothing was sent. Devices of this package "
                   "are at: {2}",
                   "端口 {1} 上没有设备；未发送任何数据。此固件包的设备位于：{2}"},
                  {PrintableText(wanted), ports});
    std::fputs(ErrorLine(CommandName(command), choice.message).c_str(), stderr);
    if (!choice.devices.empty()) PrintDevices(stderr, choice.devices);
    return choice;
  }

  ConfineToPort("");
  const auto records = ListInterfaces(error);
  if (!records) return choice;
  choice.devices = PackageDevicesIn(*records, ids, {});
  if (choice.devices.size() == 1) {
    choice.chosen = choice.devices.front();
    // Pinned to where it sits: a device that resets keeps its port, and a
    // second one plugged in meanwhile is never taken for it.
    ConfineToPort(choice.chosen->port);
    choice.confinedTo = choice.chosen->port;
    return choice;
  }
  if (choice.devices.size() <= 1) return choice;
  choice.exitStatus = kExitAmbiguous;
  choice.reason = "ambiguous";
  choice.message =
      Say({"{1} devices of this package are plugged in; nothing was sent. Choose one with "
           "--port PORT{2}:",
           "插入了 {1} 个此固件包的设备；未发送任何数据。请用 --port 端口 选择其中一个{2}："},
          {std::to_string(choice.devices.size()),
           std::string(command) == "upgrade"
               ? Say({", or upgrade them all with --all", "，或用 --all 全部升级"})
               : std::string()});
  std::fputs(ErrorLine(CommandName(command), choice.message).c_str(), stderr);
  PrintDevices(stderr, choice.devices);
  return choice;
}

}  // namespace kez::cli
