// Hot-plug notices of hidraw nodes from a libudev monitor. The notice name is
// the node's interface path without a collection marker (linux_hid_path.h),
// so "vid_", "pid_" and "mi_" can be found in it.
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

#include "linux_backend.h"
#include "linux_udev.h"
#include "native.h"

namespace iap {
namespace {

// udevd announces processed devices (permissions applied) on the "udev"
// group. Without a running udevd nothing is sent there, so the kernel's own
// announcements are the only ones to be had.
constexpr char kUdevControlSocket[] = "/run/udev/control";

class UdevNoticeSource final : public DeviceNoticeSource {
 public:
  UdevNoticeSource(UniqueUdev context, UniqueUdevMonitor monitor)
      : context_(std::move(context)), monitor_(std::move(monitor)) {
    // Nodes present now can be removed later; by then their parents are gone
    // from sysfs, so their names are remembered from the start.
    if (auto devices = ListHidrawDevices(context_.get())) {
      for (const auto& device : *devices) Remember(device.get());
    }
  }

  int Fd() const override { return udev_monitor_get_fd(monitor_.get()); }

  std::vector<DeviceNotice> ReadNotices() override {
    std::vector<DeviceNotice> notices;
    // The monitor's socket is non-blocking: receiving stops when it is empty.
    while (UniqueUdevDevice device{udev_monitor_receive_device(monitor_.get())}) {
      const char* action = udev_device_get_action(device.get());
      const char* syspath = udev_device_get_syspath(device.get());
      if (action == nullptr || syspath == nullptr) continue;
      const std::string_view what(action);
      if (what == "add") {
        notices.push_back({DeviceNotice::Kind::Arrival, Remember(device.get())});
      } else if (what == "remove") {
        notices.push_back({DeviceNotice::Kind::Removal, Forget(device.get())});
      }
    }
    return notices;
  }

 private:
  std::string Remember(udev_device* device) {
    const char* syspath = udev_device_get_syspath(device);
    std::string name = NameOf(device);
    if (syspath != nullptr) names_[syspath] = name;
    return name;
  }

  std::string Forget(udev_device* device) {
    const std::string syspath = udev_device_get_syspath(device);
    auto it = names_.find(syspath);
    if (it == names_.end()) return NameOf(device);
    std::string name = std::move(it->second);
    names_.erase(it);
    return name;
  }

  // The full path while the parents can be read; the bare node otherwise,
  // which names no device and so matches nothing.
  static std::string NameOf(udev_device* device) {
    if (const auto identity = IdentifyHidraw(device)) return FormatHidrawPath(identity->path);
    const char* sysname = udev_device_get_sysname(device);
    return sysname ? std::string("/dev/") + sysname : std::string();
  }

  UniqueUdev context_;
  UniqueUdevMonitor monitor_;
  std::map<std::string, std::string> names_;  // syspath -> notice name
};

}  // namespace

std::unique_ptr<DeviceNoticeSource> CreateUdevNoticeSource() {
  UniqueUdev context(udev_new());
  if (!context) return nullptr;
  const char* group = ::access(kUdevControlSocket, F_OK) == 0 ? "udev" : "kernel";
  UniqueUdevMonitor monitor(udev_monitor_new_from_netlink(context.get(), group));
  if (!monitor) return nullptr;
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0)
    return nullptr;
  if (udev_monitor_enable_receiving(monitor.get()) < 0) return nullptr;
  return std::make_unique<UdevNoticeSource>(std::move(context), std::move(monitor));
}

std::unique_ptr<DeviceNoticeSource> CreateNativeNoticeSource() { return CreateUdevNoticeSource(); }

}  // namespace iap
