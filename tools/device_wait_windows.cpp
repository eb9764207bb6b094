// WaitForDevice on Windows. The HID class announces arrivals to a
// message-only window (windows_notice_source.cpp), whose notices wake a
// loopback socket. The virtual bus has no such announcements on Windows (no
// directory watch the way Linux has one), so with IAP_VHID_DIR set the bus
// directory is scanned again on a short period, and the device is only asked
// for when the set of interfaces changed.
#include <winsock2.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "device_wait.h"
#include "platform/bus_choice.h"
#include "platform/vhid/vhid_scan.h"
#include "platform/windows/windows_backend.h"

namespace kez::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Short enough that a plugged-in device is picked up without a noticeable
// delay, long enough that a wait of minutes costs next to nothing.
constexpr auto kBusScanPeriod = std::chrono::milliseconds(250);

// The interfaces of the virtual bus that a Windows program can reach (those
// served over TCP); empty when the directory cannot be listed.
std::set<std::string> BusInterfaces(const std::string& dir) {
  std::set<std::string> names;
  if (auto entries = iap::Scan(dir, "")) {
    for (const auto& entry : *entries) {
      if (entry.tcpPort != 0) names.insert(entry.name + ':' + std::to_string(entry.tcpPort));
    }
  }
  return names;
}

bool WaitOnBusDirectory(const std::string& dir, const std::function<bool()>& present, Clock::time_point deadline) {
  std::set<std::string> seen = BusInterfaces(dir);
  if (present()) return true;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kBusScanPeriod, deadline - now));
    std::set<std::string> current = BusInterfaces(dir);
    // Any new interface is an arrival; a removal alone changes nothing.
    const bool arrival = std::any_of(current.begin(), current.end(),
                                     [&](const std::string& name) { return seen.count(name) == 0; });
    seen = std::move(current);
    if (arrival && present()) return true;
  }
}

bool WaitOnNotices(const std::function<bool()>& present, Clock::time_point deadline) {
  // The watch starts before the first look, so a device that arrives in
  // between is still noticed.
  const std::unique_ptr<iap::DeviceNoticeSource> notices = iap::CreateWindowsNoticeSource();
  if (present()) return true;
  if (notices == nullptr) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    WSAPOLLFD fd{};
    fd.fd = static_cast<SOCKET>(notices->Fd());
    fd.events = POLLRDNORM;
    const int ready = ::WSAPoll(&fd, 1, static_cast<INT>(left));
    if (ready < 0) return false;
    if (ready == 0) continue;
    bool arrival = false;
    for (const auto& notice : notices->ReadNotices()) {
      arrival |= notice.kind == iap::DeviceNotice::Kind::Arrival;
    }
    if (arrival && present()) return true;
  }
}

}  // namespace

bool WaitForDevice(const std::function<bool()>& present, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  const iap::BusChoice bus = iap::ChooseBus();
  switch (bus.kind) {
    case iap::BusChoice::Kind::Virtual: return WaitOnBusDirectory(bus.directory, present, deadline);
    // A bus directory that is not usable never gets a device.
    case iap::BusChoice::Kind::Unusable: return present();
    case iap::BusChoice::Kind::Native: break;
  }
  return WaitOnNotices(present, deadline);
}

}  // namespace kez::cli
