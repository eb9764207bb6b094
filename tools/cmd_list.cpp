// kez-iaptool list: the HID interfaces the device library can see, with what
// the searches look at (identifiers, the "mi_XX" marker, report lengths) and
// the product string where it can be read.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "commands.h"
#include "platform/hid_backend.h"
#include "platform/hid_access.h"

namespace kez::cli {

namespace {

// The searches accept interface 4 with 65-byte reports only.
constexpr int kIapInterface = 4;
constexpr std::uint32_t kIapReportLength = 65;

// The "mi_XX" marker of an interface path (two hex digits), as the searches
// read it.
std::optional<int> InterfaceNumber(const std::string& path) {
  static const std::regex marker("mi_([0-9a-f]{2})");
  std::smatch m;
  if (!std::regex_search(path, m, marker)) return std::nullopt;
  return std::stoi(m[1].str(), nullptr, 16);
}

// Mirrors the library's choice of backend.
bool UsesVirtualBus() {
  const char* dir = std::getenv("IAP_VHID_DIR");
  std::error_code ec;
  return dir != nullptr && std::filesystem::is_directory(dir, ec);
}

// The device node part of a native interface path ("/dev/hidraw3&vid_...").
std::string DeviceNode(const std::string& path) { return path.substr(0, path.find('&')); }

int RunList() {
  std::unique_ptr<iap::HidBackend> backend = iap::CreateDefaultBackend();
  std::unique_ptr<iap::HidInterfaceSet> set = backend ? backend->Enumerate() : nullptr;
  if (!set) {
    std::fprintf(stderr, "kez-iaptool list: the HID interfaces cannot be enumerated\n");
    return 1;
  }

  // hidraw nodes belong to root unless a udev rule hands them to the user;
  // the virtual bus has no such thing.
  const bool native = !UsesVirtualBus();
  const std::vector<iap::DeniedHidNode> denied =
      native ? iap::FindDeniedHidNodes() : std::vector<iap::DeniedHidNode>{};
  std::set<std::string> deniedNodes;
  for (const auto& node : denied) deniedNodes.insert(DeviceNode(node.path));

  int shown = 0;
  for (std::uint32_t index = 0;; ++index) {
    const auto step = set->Interface(index);
    if (step == iap::HidInterfaceSet::Step::NoMore) break;
    if (step == iap::HidInterfaceSet::Step::Error) {
      std::fprintf(stderr, "kez-iaptool list: enumeration failed after %u interfaces\n", index);
      return 1;
    }
    ++shown;
    const std::optional<std::string> path = set->Path(index);
    std::printf("%s\n", path ? path->c_str() : "(path unavailable)");

    const int mi = path ? InterfaceNumber(*path).value_or(-1) : -1;
    std::string line = "  interface ";
    line += mi >= 0 ? std::to_string(mi) : std::string("-");

    std::unique_ptr<iap::HidDevice> device =
        path ? backend->Open(*path, iap::OpenMode::Blocking) : nullptr;
    bool iapCandidate = false;
    if (!device) {
      if (path && deniedNodes.count(DeviceNode(*path)) != 0) {
        line += "  cannot be opened: permission denied";
      } else {
        line += "  cannot be opened";
      }
    } else {
      std::uint16_t vid = 0;
      std::uint16_t pid = 0;
      char ids[32];
      if (device->GetAttributes(vid, pid)) {
        std::snprintf(ids, sizeof ids, "  id %04x:%04x", vid, pid);
        line += ids;
      } else {
        line += "  id unreadable";
      }
      std::uint32_t in = 0;
      std::uint32_t out = 0;
      if (device->GetCaps(in, out)) {
        line += "  reports in " + std::to_string(in) + " out " + std::to_string(out);
        iapCandidate = mi == kIapInterface && in == kIapReportLength && out == kIapReportLength;
      } else {
        line += "  reports unreadable";
      }
    }
    std::printf("%s\n", line.c_str());

    if (const std::optional<std::string> product = set->ProductString(index)) {
      std::printf("  product \"%s\"\n", product->c_str());
    }
    if (iapCandidate) std::printf("  IAP interface (interface 4, 65-byte reports)\n");
  }

  if (shown == 0) std::printf("No HID interfaces found.\n");
  if (!denied.empty()) std::fprintf(stderr, "%s", iap::HidAccessAdvice(denied).c_str());
  return 0;
}

}  // namespace

void RegisterListCommand(CLI::App& app, int& exitCode) {
  CLI::App* cmd = app.add_subcommand(
      "list", "List the HID interfaces the device library sees (set IAP_VHID_DIR for a virtual bus)");
  cmd->callback([&exitCode] { exitCode = RunList(); });
}

}  // namespace kez::cli
