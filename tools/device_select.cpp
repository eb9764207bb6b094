#include "device_select.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "exit_codes.h"
#include "package/package_loader.h"
#include "package/package_state.h"
#include "package/ui_seam.h"
#include "platform/hid_backend.h"
#include "text_safety.h"

namespace kez::cli {

namespace {

// The devices carry their IAP reports on USB interface 4.
constexpr char kIapInterfaceMarker[] = "mi_04";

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
  std::unique_ptr<iap::HidBackend> backend = iap::CreateDefaultBackend();
  std::unique_ptr<iap::HidInterfaceSet> set = backend ? backend->Enumerate() : nullptr;
  if (!set) return found;
  std::map<std::string, std::size_t> byPort;
  for (std::uint32_t index = 0;; ++index) {
    const auto step = set->Interface(index);
    if (step == iap::HidInterfaceSet::Step::NoMore) break;
    if (step == iap::HidInterfaceSet::Step::Error) continue;
    const std::optional<std::string> path = set->Path(index);
    if (!path || path->find(kIapInterfaceMarker) == std::string::npos) continue;
    std::optional<std::string> port = set->Port(index);
    if (port && skipPorts.contains(*port)) continue;
    // Opening only reads the identifiers; it claims nothing, so a device
    // another process is upgrading still counts as present.
    std::unique_ptr<iap::HidDevice> device = backend->Open(*path, iap::OpenMode::Blocking);
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    if (!device || !device->GetAttributes(vid, pid) || !IsOfPackage(ids, vid, pid)) continue;
    device.reset();
    PresentDevice entry{port.value_or(""), *path, vid, pid, set->ProductString(index)};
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
