#include "device_select.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "exit_codes.h"
#include "package/package_loader.h"
#include "package/package_state.h"
#include "package/ui_seam.h"
#include "bus_listing.h"
#include "text_safety.h"

namespace kez::cli {

namespace {

// Loading the package only to learn its identifiers says nothing: the
// upgrade that follows loads it again and reports what is wrong with it.
class SilentUi final : public UiSeam {
 public:
  void ShowMessage(const UiMessage&) override {}
  void SetStatusText(const std::string&) override {}
  void SetStartButton(int, bool) override {}
  void SetProgress(ProgressMode, int) override {}
  void StopProgressTimer() override {}
};

bool IsOfPackage(const PackageIds& ids, std::uint16_t vid, std::uint16_t pid) {
  return (vid == ids.primaryVid && pid == ids.primaryPid) ||
         (vid == ids.secondaryVid && pid == ids.secondaryPid);
}

}  // namespace

std::optional<PackageIds> ReadPackageIds(const ResourceProvider& resources) {
  auto state = std::make_unique<PackageState>();
  SilentUi ui;
  if (LoadPackage(*state, ui, resources) != 1) return std::nullopt;
  const PackageSettings& s = state->Settings;
  return PackageIds{s.PrimaryVid, s.PrimaryPid, s.SecondaryVid, s.SecondaryPid};
}

std::vector<PresentDevice> FindPackageDevices(const PackageIds& ids, const std::set<std::string>& skipPorts) {
  std::vector<PresentDevice> found;
  std::string error;
  const auto records = ListInterfaces(error);
  if (!records) return found;
  std::map<std::string, std::size_t> byPort;
  for (const InterfaceRecord& r : *records) {
    if (!r.iapInterface) continue;
    if (r.port && skipPorts.contains(*r.port)) continue;
    // The identifiers as the device itself gives them. The library's look
    // claims nothing, so a device another process is upgrading still counts
    // as present.
    if (!r.opened || !r.vendorId || !r.productId || !IsOfPackage(ids, *r.vendorId, *r.productId)) continue;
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

void PrintDevices(std::FILE* out, const std::vector<PresentDevice>& devices) {
  for (const PresentDevice& d : devices) {
    std::fprintf(out, "  port %-12s  id %04x:%04x  %s\n",
                 d.port.empty() ? "(unknown)" : PrintableText(d.port).c_str(), d.vid, d.pid,
                 d.product ? ("\"" + PrintableText(*d.product) + "\"").c_str() : "(no product string)");
  }
}

std::optional<int> SelectOneDevice(const std::string& port, const ResourceProvider& resources) {
  if (!port.empty()) {
#ifdef _WIN32
    ::_putenv_s("IAP_PORT", port.c_str());
#else
    ::setenv("IAP_PORT", port.c_str(), 1);
#endif
    return std::nullopt;
  }
  // Whoever set IAP_PORT has chosen already.
  if (const char* chosen = std::getenv("IAP_PORT"); chosen != nullptr && *chosen != '\0') {
    return std::nullopt;
  }
  const std::optional<PackageIds> ids = ReadPackageIds(resources);
  if (!ids) return std::nullopt;
  const std::vector<PresentDevice> devices = FindPackageDevices(*ids);
  if (devices.size() <= 1) return std::nullopt;
  std::fprintf(stderr,
               "kez-iaptool upgrade: %zu devices of this package are plugged in; nothing was sent.\n"
               "Choose one with --port PORT, or upgrade them all with --all:\n",
               devices.size());
  PrintDevices(stderr, devices);
  return kExitAmbiguous;
}

}  // namespace kez::cli
