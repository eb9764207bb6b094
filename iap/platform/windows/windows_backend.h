// The native Windows backend: HID interfaces of the HID interface class found
// through SetupAPI, opened with CreateFileA and driven with overlapped
// transfers; the product string and the device's location come from the
// configuration manager's device tree and the USB hub the device hangs on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hid_backend.h"
#include "notice_source.h"
#include "win32_api.h"

namespace iap {

// The native backend over the system's table (native.h's CreateNativeBackend).
std::unique_ptr<HidBackend> CreateWindowsNativeBackend();
// Arrival and removal notices of the HID interface class; nullptr when they
// cannot be had.
std::unique_ptr<DeviceNoticeSource> CreateWindowsNoticeSource();

namespace win {

// Both over a given table (the system's, or a stand-in in tests).
std::unique_ptr<HidBackend> CreateBackend(Win32Api& api);
std::unique_ptr<DeviceNoticeSource> CreateNoticeSource(Win32Api& api);

// Where the claims' names live: "KEZ_IAP\\", the alias of this user's
// private namespace (opened at first use and kept open), or "Local\\" where
// the system has no private namespaces.
const std::string& ClaimNamePrefix();
// The name of the cross-process claim on one interface path: the same for
// every spelling of the path that Windows treats as the same (case).
std::string ClaimName(const std::string& path);
// The name of the hold on the device at one port (IapExt_HoldDevice).
std::string PortHoldName(const std::string& port);

// The USB product string (UTF-8) of the device two levels above this HID
// interface node, asked of the hub it hangs on, in the first language of the
// device's list.
std::optional<std::string> ProductStringLookup(Win32Api& api, DEVINST node);

// Where the USB device of this HID interface node sits (its parent, or the
// parent's parent for an interface of a composite device): its location path,
// or the hub's instance id with the hub port when the system keeps no
// location path.
std::optional<std::string> PortOf(Win32Api& api, DEVINST node);

// The hub port number in a location text ("Port_#0012.Hub_#0003" -> 12).
std::optional<std::uint32_t> PortNumberOf(const std::string& location);

// For tests of the notice source: the message-only window that receives the
// notices (nullptr for another kind of source).
HWND NoticeWindowOf(DeviceNoticeSource& source);

}  // namespace win
}  // namespace iap
