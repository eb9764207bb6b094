// HID report descriptor parsing, as far as the device library needs it: the
// top-level collections of an interface and the length of the largest input,
// output and feature report of each, counted the way the HID class stack of
// the other platforms reports capabilities (data bytes plus one byte for the
// report id, also when the device numbers no reports; 0 when a collection has
// no report of that type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace iap {

struct HidCollectionCaps {
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::uint32_t inputLength = 0;
  std::uint32_t outputLength = 0;
  std::uint32_t featureLength = 0;
};

struct HidDescriptorInfo {
  // Top-level collections in descriptor order.
  std::vector<HidCollectionCaps> collections;
  // Whether any Report ID item appears. Without report ids the kernel hands
  // input reports over without the leading id byte.
  bool usesReportIds = false;
};

// The largest report the kernel accepts on a HID device (HID_MAX_BUFFER_SIZE);
// a descriptor that declares a longer one is refused by the kernel as well.
inline constexpr std::uint32_t kHidMaxReportBytes = 16384;

// nullopt when the descriptor is malformed: a truncated item, an unbalanced
// collection, a Pop without Push, a report id of 0, a report longer than
// kHidMaxReportBytes, a data item outside every collection, or no top-level
// collection at all. Never reads outside `descriptor`.
std::optional<HidDescriptorInfo> ParseHidReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace iap
