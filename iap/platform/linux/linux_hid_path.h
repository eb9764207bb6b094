// Interface paths of hidraw nodes.
//
// Format: the device node, then markers, each led by '&':
//
//   /dev/hidraw3&vid_05ac&pid_024f&mi_04          one top-level collection
//   /dev/hidraw5&vid_4b45&pid_5a01&mi_00&col02    second of several collections
//
//   vid_XXXX, pid_XXXX  vendor and product id, four lower-case hex digits
//   mi_XX               USB interface number (bInterfaceNumber), two lower-case
//                       hex digits; only for devices on USB
//   colNN               1-based top-level collection, two decimal digits; only
//                       when the node's report descriptor has more than one
//
// The markers are what the searches' "mi_NN" test and the window's "VID_",
// "PID_", "MI_" reading look for; an interface with several top-level
// collections is listed once per collection, so that each collection's own
// report lengths are what a search sees for it. A node whose descriptor has a
// single collection (as the IAP interface has) carries no colNN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace iap {

struct HidrawPath {
  std::string devnode;  // "/dev/hidraw<digits>"
  std::uint32_t number = 0;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::uint8_t> usbInterface;
  std::optional<std::uint32_t> collection;  // 1-based
};

// The most collections one node is listed with; a descriptor declaring more
// is listed with its first ones only.
inline constexpr std::uint32_t kMaxListedCollections = 99;

std::string FormatHidrawPath(const HidrawPath& path);

// Splits a path back into node and markers. The path may come from a caller
// of the library, so anything but "/dev/hidraw<digits>" followed by
// well-formed markers, each at most once, is refused: only a hidraw node can
// ever be opened through it.
std::optional<HidrawPath> ParseHidrawPath(std::string_view text);

// "hidraw<digits>" -> the number; nullopt for anything else.
std::optional<std::uint32_t> HidrawNumber(std::string_view sysname);

}  // namespace iap
