/*
 * Finds the hidraw nodes through udev and gathers what tells one from another. The listing hands
 * out owned udev devices in node order; identifying one climbs from the node to its HID parent for
 * the ids, then on to the USB interface for its number. The HID parent's sysfs path found on the
 * way is what the descriptor reader needs to fetch the raw report descriptor. No state is kept
 * between calls.
 */
#include "linux_udev.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "posix/unique_fd.h"

namespace iap {
namespace {

// A report descriptor is at most 4096 bytes for the kernel (HID_MAX_DESCRIPTOR_SIZE);
// reading one byte more tells a larger file apart.
constexpr std::size_t kMaxDescriptorBytes = 4096;

// Parses "0003:00004B45:00005A01" (bus, vendor, product; hex).
bool ParseHidId(std::string_view text, std::uint16_t& vid, std::uint16_t& pid) {
  std::uint32_t fields[3] = {0, 0, 0};
  std::size_t field = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == ':') {
      // The digit test comes first, so an empty field fails before the index moves; a third colon
      // would take the index past the array and is refused.
      if (digits == 0 || ++field > 2) return false;
      digits = 0;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // Eight hex digits fill 32 bits exactly, so the sum below cannot overflow.
    if (++digits > 8) return false;
    fields[field] = fields[field] * 16 + static_cast<std::uint32_t>(digit);
  }
  // Ids wider than 16 bits are refused rather than cut. The outputs are written only after this
  // check, so a failed parse leaves them untouched.
  if (field != 2 || digits == 0 || fields[1] > 0xFFFF || fields[2] > 0xFFFF) return false;
  vid = static_cast<std::uint16_t>(fields[1]);
  pid = static_cast<std::uint16_t>(fields[2]);
  return true;
}

}  // namespace

// Null is accepted, so a caller can pass on the result of a failed device lookup unchecked. The
// node's number, a HID parent and a readable HID_ID are required; the sysfs path and interface
// number may stay unset.
std::optional<HidrawIdentity> IdentifyHidraw(udev_device* hidraw) {
  if (hidraw == nullptr) return std::nullopt;
  const char* sysname = udev_device_get_sysname(hidraw);
  if (sysname == nullptr) return std::nullopt;
  const auto number = HidrawNumber(sysname);
  if (!number) return std::nullopt;

  HidrawIdentity identity;
  identity.path.devnode = std::string("/dev/") + sysname;
  identity.path.number = *number;

  // The parent lookups return objects owned by the child.
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
  if (hid == nullptr) return std::nullopt;
  const char* hidId = udev_device_get_property_value(hid, "HID_ID");
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  if (hidId == nullptr || !ParseHidId(hidId, vid, pid)) return std::nullopt;
  identity.path.vid = vid;
  identity.path.pid = pid;
  if (const char* syspath = udev_device_get_syspath(hid)) identity.hidSyspath = syspath;

  // Null here means the node is not on USB, which is no failure: the path then simply carries no
  // mi_ marker.
  udev_device* usbInterface =
      udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_interface");
  if (usbInterface != nullptr) {
    // bInterfaceNumber is written as two hex digits.
    const char* text = udev_device_get_sysattr_value(usbInterface, "bInterfaceNumber");
    if (text != nullptr) {
      char* end = nullptr;
      // strtoul reports overflow through errno but never clears it, so an older error would
      // otherwise reject a good value.
      errno = 0;
      const unsigned long value = std::strtoul(text, &end, 16);
      if (errno == 0 && end != text && value <= 0xFF)
        identity.path.usbInterface = static_cast<std::uint8_t>(value);
    }
  }
  return identity;
}

// nullopt means udev itself failed; a system without hidraw nodes gives an empty vector instead.
std::optional<std::vector<UniqueUdevDevice>> ListHidrawDevices(udev* context) {
  if (context == nullptr) return std::nullopt;
  UniqueUdevEnumerate enumerate(udev_enumerate_new(context));
  if (!enumerate) return std::nullopt;
  if (udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0) return std::nullopt;
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return std::nullopt;

  std::vector<std::pair<std::uint32_t, UniqueUdevDevice>> numbered;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    if (syspath == nullptr) continue;
    // A node that went away since the scan is simply not listed.
    UniqueUdevDevice device(udev_device_new_from_syspath(context, syspath));
    if (!device) continue;
    const char* sysname = udev_device_get_sysname(device.get());
    const auto number = sysname ? HidrawNumber(sysname) : std::nullopt;
    if (!number) continue;
    numbered.emplace_back(*number, std::move(device));
  }
  // Sorting by number puts hidraw2 ahead of hidraw10, which a comparison of names would reverse.
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UniqueUdevDevice> devices;
  devices.reserve(numbered.size());
  for (auto& [number, device] : numbered) devices.push_back(std::move(device));
  return devices;
}

std::optional<std::vector<std::uint8_t>> ReadSysfsReportDescriptor(const std::string& hidSyspath) {
  if (hidSyspath.empty()) return std::nullopt;
  const std::string file = hidSyspath + "/report_descriptor";
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> bytes(kMaxDescriptorBytes + 1);
  std::size_t used = 0;
  // A read may return only part of the file, so reading goes on until end of file or a full
  // buffer.
  while (used < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  // A count of 4097 means the file exceeds the limit; refusing it avoids handing a truncated
  // descriptor to the parser.
  if (used == 0 || used > kMaxDescriptorBytes) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

}  // namespace iap
