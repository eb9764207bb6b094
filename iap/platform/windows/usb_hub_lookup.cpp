// The product string and the location of the USB device behind a HID
// interface, from the device tree and the hub the device hangs on.
//
// The product string is asked of the hub, not of the HID interface: the HID
// class's own product-string call asks the device in one fixed language
// (US English), while the string wanted is the one in the first language of
// the device's own list. Asking the hub also needs no handle to the HID
// interface, so it works while another program has the interface open.
//
// What only a real Windows machine confirms: the tree's shape above an
// interface of a composite device (HID interface -> USB interface -> USB
// device -> hub), the "Port_#NNNN" form of the location text, and the hub's
// answers to the two I/O controls.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "windows_backend.h"

namespace iap::win {
namespace {

// GUID_DEVINTERFACE_USB_HUB.
constexpr GUID kUsbHubClass = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
constexpr DWORD kGetNodeConnectionInformationEx = 0x220448;
constexpr DWORD kGetDescriptorFromNodeConnection = 0x220410;

// The connection information record: the connection index, then the 18-byte
// device descriptor (packed), then the rest of the fixed part and room for 30
// pipe entries.
constexpr std::size_t kConnectionInfoSize = 365;
constexpr std::size_t kManufacturerIndexAt = 4 + 14;
constexpr std::size_t kProductIndexAt = 4 + 15;
constexpr std::size_t kSerialIndexAt = 4 + 16;

// The descriptor request: connection index, an 8-byte setup packet, then the
// answer.
constexpr std::size_t kRequestHeaderSize = 12;
constexpr std::size_t kRequestSize = kRequestHeaderSize + 255;

constexpr std::size_t kLocationSize = 256;
constexpr std::size_t kLocationPathsSize = 2048;
constexpr DWORD kHubDetailSize = 4096;

std::optional<DEVINST> ParentOf(Win32Api& api, DEVINST node) {
  DEVINST parent = 0;
  if (api.CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return std::nullopt;
  return parent;
}

// The USB device of a HID interface on a composite device: two levels up.
std::optional<DEVINST> UsbDeviceOf(Win32Api& api, DEVINST node) {
  const auto usbInterface = ParentOf(api, node);
  if (!usbInterface) return std::nullopt;
  return ParentOf(api, *usbInterface);
}

std::optional<std::string> DeviceIdOf(Win32Api& api, DEVINST node) {
  std::array<char, MAX_DEVICE_ID_LEN + 1> id{};
  if (api.CM_Get_Device_IDA(node, id.data(), MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
    return std::nullopt;
  return std::string(id.data());
}

// The USB device of a HID interface of any device: the HID interface's
// parent, or one level more when that parent is an interface of a composite
// device ("USB\VID_xxxx&PID_xxxx&MI_nn\...").
std::optional<DEVINST> UsbDeviceOfAnyKind(Win32Api& api, DEVINST node) {
  const auto parent = ParentOf(api, node);
  if (!parent) return std::nullopt;
  auto id = DeviceIdOf(api, *parent);
  if (!id) return UsbDeviceOf(api, node);
  for (char& c : *id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (id->find("&MI_") == std::string::npos) return parent;
  return ParentOf(api, *parent);
}

std::optional<std::string> TextProperty(Win32Api& api, DEVINST node, ULONG property,
                                        std::size_t size = kLocationSize) {
  std::vector<char> buffer(size + 2, '\0');
  ULONG length = static_cast<ULONG>(size);
  if (api.CM_Get_DevNode_Registry_PropertyA(node, property, nullptr, buffer.data(), &length, 0) !=
      CR_SUCCESS) {
    return std::nullopt;
  }
  // A multi-string property yields its first string.
  return std::string(buffer.data());
}

std::optional<std::string> HubPathOf(Win32Api& api, DEVINST hub) {
  HDEVINFO set = api.SetupDiGetClassDevsA(&kUsbHubClass, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> path;
  std::vector<std::uint8_t> buffer(kHubDetailSize + 1);
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!api.SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbHubClass, index, &data)) break;
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    if (!api.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, kHubDetailSize, nullptr, &info))
      break;
    if (info.DevInst == hub) {
      path = std::string(detail->DevicePath);
      break;
    }
  }
  api.SetupDiDestroyDeviceInfoList(set);
  return path;
}

struct StringEntry {
  std::uint8_t index;
  std::uint16_t language;
  std::vector<std::uint8_t> descriptor;  // as received, length byte first
};

class HubConnection {
 public:
  HubConnection(Win32Api& api, HANDLE hub, std::uint32_t port)
      : api_(api), hub_(hub), port_(port) {}
  ~HubConnection() { api_.CloseHandle(hub_); }

  bool ReadDeviceDescriptor() {
    std::memcpy(info_.data(), &port_, 4);
    DWORD returned = 0;
    return api_.DeviceIoControl(hub_, kGetNodeConnectionInformationEx, info_.data(),
                                kConnectionInfoSize, info_.data(), kConnectionInfoSize, &returned,
                                nullptr) != FALSE;
  }
  std::uint8_t Manufacturer() const { return info_[kManufacturerIndexAt]; }
  std::uint8_t Product() const { return info_[kProductIndexAt]; }
  std::uint8_t Serial() const { return info_[kSerialIndexAt]; }

  // One string descriptor; nullopt when the hub fails or the answer is not a
  // well-formed string descriptor.
  std::optional<StringEntry> Fetch(std::uint8_t index, std::uint16_t language) {
    std::array<std::uint8_t, kRequestSize> request{};
    std::memcpy(request.data(), &port_, 4);
    const std::uint16_t value = static_cast<std::uint16_t>(0x0300 + index);
    const std::uint16_t length = 255;
    std::memcpy(request.data() + 6, &value, 2);
    std::memcpy(request.data() + 8, &language, 2);
    std::memcpy(request.data() + 10, &length, 2);
    DWORD returned = 0;
    if (!api_.DeviceIoControl(hub_, kGetDescriptorFromNodeConnection, request.data(), kRequestSize,
                              request.data(), kRequestSize, &returned, nullptr)) {
      return std::nullopt;
    }
    // The header, then at least the length and type bytes.
    if (returned < kRequestHeaderSize + 2 || returned > kRequestSize) return std::nullopt;
    const std::uint8_t size = request[kRequestHeaderSize];
    if (request[kRequestHeaderSize + 1] != 3 || size != returned - kRequestHeaderSize ||
        size % 2 != 0) {
      return std::nullopt;
    }
    StringEntry entry{index, language, {}};
    entry.descriptor.assign(request.begin() + kRequestHeaderSize,
                            request.begin() + kRequestHeaderSize + size);
    return entry;
  }

 private:
  Win32Api& api_;
  HANDLE hub_;
  std::uint32_t port_;
  std::array<std::uint8_t, kConnectionInfoSize> info_{};
};

std::vector<StringEntry> FetchStrings(HubConnection& hub) {
  std::vector<StringEntry> entries;
  auto languages = hub.Fetch(0, 0);
  if (!languages) return entries;
  entries.push_back(*languages);
  std::vector<std::uint16_t> ids;
  const auto& list = entries.front().descriptor;
  for (std::size_t at = 2; at + 1 < list.size(); at += 2) {
    ids.push_back(static_cast<std::uint16_t>(list[at] | (list[at + 1] << 8)));
  }
  for (const std::uint8_t index : {hub.Manufacturer(), hub.Product(), hub.Serial()}) {
    if (index == 0) continue;
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const StringEntry& e) { return e.index == index; })) {
      continue;
    }
    for (const std::uint16_t language : ids) {
      auto entry = hub.Fetch(index, language);
      if (!entry) break;
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The descriptor's UTF-16LE text up to its first zero; unpaired surrogates
// become U+FFFD.
std::string TextOf(const std::vector<std::uint8_t>& descriptor) {
  std::vector<std::uint16_t> units;
  for (std::size_t at = 2; at + 1 < descriptor.size(); at += 2) {
    const auto unit = static_cast<std::uint16_t>(descriptor[at] | (descriptor[at + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      AppendUtf8(text, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendUtf8(text, 0xFFFD);
    } else {
      AppendUtf8(text, u);
    }
  }
  return text;
}

}  // namespace

std::optional<std::uint32_t> PortNumberOf(const std::string& location) {
  const auto at = location.find("Port_#");
  if (at == std::string::npos) return std::nullopt;
  std::uint32_t port = 0;
  for (std::size_t i = at + 6; i < location.size() && i < at + 6 + 4; ++i) {
    const char c = location[i];
    if (c < '0' || c > '9') break;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port;
}

std::optional<std::string> ProductStringLookup(Win32Api& api, DEVINST node) {
  const auto usb = UsbDeviceOf(api, node);
  if (!usb) return std::nullopt;
  const auto location = TextProperty(api, *usb, CM_DRP_LOCATION_INFORMATION);
  if (!location) return std::nullopt;
  const auto port = PortNumberOf(*location);
  if (!port) return std::nullopt;
  const auto hub = ParentOf(api, *usb);
  if (!hub) return std::nullopt;
  const auto hubPath = HubPathOf(api, *hub);
  if (!hubPath) return std::nullopt;
  HANDLE handle = api.CreateFileA(hubPath->c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  HubConnection connection(api, handle, *port);
  if (!connection.ReadDeviceDescriptor()) return std::nullopt;
  // A device without a product string has none to give (index 0 would name
  // the language list).
  const std::uint8_t product = connection.Product();
  if (product == 0) return std::nullopt;
  const auto entries = FetchStrings(connection);
  for (const StringEntry& entry : entries) {
    if (entry.index == product) return TextOf(entry.descriptor);
  }
  return std::nullopt;
}

std::optional<std::string> PortOf(Win32Api& api, DEVINST node) {
  const auto usb = UsbDeviceOfAnyKind(api, node);
  if (!usb) return std::nullopt;
  // The location path names the chain of ports from the host controller
  // down; it stays when the device comes back with other identifiers (its
  // boot mode), where its instance id does not.
  if (auto path = TextProperty(api, *usb, CM_DRP_LOCATION_PATHS, kLocationPathsSize);
      path && !path->empty())
    return path;
  const auto location = TextProperty(api, *usb, CM_DRP_LOCATION_INFORMATION);
  if (!location) return std::nullopt;
  const auto port = PortNumberOf(*location);
  const auto hub = ParentOf(api, *usb);
  if (!port || !hub) return std::nullopt;
  const auto hubId = DeviceIdOf(api, *hub);
  if (!hubId) return std::nullopt;
  return *hubId + "#Port_#" + std::to_string(*port);
}

}  // namespace iap::win
