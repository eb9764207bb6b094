// Report descriptor walk after the HID class definition (device class
// definition for HID 1.11, section 6.2.2): short items with 0, 1, 2 or 4 data
// bytes, long items (prefix 0xFE) skipped whole, the global item table with
// Push and Pop, local items cleared after each main item.
#include "hid_descriptor.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

namespace iap {
namespace {

// Item types and tags (prefix bits 2-3 and 4-7).
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;
constexpr unsigned kTypeLocal = 2;

constexpr unsigned kMainInput = 0x8;
constexpr unsigned kMainOutput = 0x9;
constexpr unsigned kMainCollection = 0xA;
constexpr unsigned kMainFeature = 0xB;
constexpr unsigned kMainEndCollection = 0xC;

constexpr unsigned kGlobalUsagePage = 0x0;
constexpr unsigned kGlobalReportSize = 0x7;
constexpr unsigned kGlobalReportId = 0x8;
constexpr unsigned kGlobalReportCount = 0x9;
constexpr unsigned kGlobalPush = 0xA;
constexpr unsigned kGlobalPop = 0xB;

constexpr unsigned kLocalUsage = 0x0;

constexpr std::uint8_t kLongItemPrefix = 0xFE;

// Real devices push once or twice; the bound only stops a hostile descriptor
// from growing the stack without end.
constexpr std::size_t kMaxPushDepth = 64;

constexpr std::uint64_t kMaxReportBits = std::uint64_t{kHidMaxReportBytes} * 8;

struct Globals {
  std::uint32_t usagePage = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint32_t reportId = 0;
};

enum ReportType { kInput = 0, kOutput = 1, kFeature = 2 };

std::uint32_t LittleEndian(std::span<const std::uint8_t> data) {
  std::uint32_t value = 0;
  for (std::size_t i = data.size(); i > 0; --i) value = (value << 8) | data[i - 1];
  return value;
}

std::uint32_t ByteLength(std::uint64_t bits) {
  // One byte for the report id comes on top of the data, numbered or not.
  return static_cast<std::uint32_t>((bits + 7) / 8 + 1);
}

}  // namespace

std::optional<HidDescriptorInfo> ParseHidReportDescriptor(
    std::span<const std::uint8_t> descriptor) {
  HidDescriptorInfo info;
  Globals globals;
  std::vector<Globals> globalStack;
  bool haveUsage = false;
  std::uint32_t firstUsage = 0;
  bool firstUsageExtended = false;
  std::uint32_t depth = 0;
  // Bits per (top-level collection, report type, report id).
  std::map<std::tuple<std::size_t, int, std::uint32_t>, std::uint64_t> reportBits;

  std::size_t pos = 0;
  while (pos < descriptor.size()) {
    const std::uint8_t prefix = descriptor[pos];
    if (prefix == kLongItemPrefix) {
      // bDataSize, bLongItemTag, then the data; no long item tag is defined.
      if (descriptor.size() - pos < 3) return std::nullopt;
      const std::size_t dataSize = descriptor[pos + 1];
      if (descriptor.size() - pos - 3 < dataSize) return std::nullopt;
      pos += 3 + dataSize;
      continue;
    }
    static constexpr std::array<std::size_t, 4> kSizes{0, 1, 2, 4};
    const std::size_t dataSize = kSizes[prefix & 0x3];
    if (descriptor.size() - pos - 1 < dataSize) return std::nullopt;
    const auto data = descriptor.subspan(pos + 1, dataSize);
    const std::uint32_t value = LittleEndian(data);
    const unsigned type = (prefix >> 2) & 0x3;
    const unsigned tag = prefix >> 4;
    pos += 1 + dataSize;

    if (type == kTypeMain) {
      switch (tag) {
        case kMainInput:
        case kMainOutput:
        case kMainFeature: {
          // A report outside every collection belongs to no interface the
          // host could list, so the capabilities cannot be stated.
          if (depth == 0) return std::nullopt;
          const int reportType = tag == kMainInput    ? kInput
                                 : tag == kMainOutput ? kOutput
                                                      : kFeature;
          const std::size_t collection = info.collections.size() - 1;
          auto& bits = reportBits[{collection, reportType, globals.reportId}];
          bits += std::uint64_t{globals.reportSize} * globals.reportCount;
          if (bits > kMaxReportBits) return std::nullopt;
          break;
        }
        case kMainCollection:
          if (depth == 0) {
            HidCollectionCaps caps;
            if (haveUsage) {
              // A four-byte usage carries its own page in the upper half.
              caps.usagePage = static_cast<std::uint16_t>(firstUsageExtended ? firstUsage >> 16
                                                                             : globals.usagePage);
              caps.usage = static_cast<std::uint16_t>(firstUsage & 0xFFFF);
            } else {
              caps.usagePage = static_cast<std::uint16_t>(globals.usagePage);
            }
            info.collections.push_back(caps);
          }
          ++depth;
          break;
        case kMainEndCollection:
          if (depth == 0) return std::nullopt;
          --depth;
          break;
        default: break;  // reserved main tags carry nothing we count
      }
      haveUsage = false;
      firstUsageExtended = false;
    } else if (type == kTypeGlobal) {
      switch (tag) {
        case kGlobalUsagePage: globals.usagePage = value; break;
        case kGlobalReportSize: globals.reportSize = value; break;
        case kGlobalReportId:
          // Id 0 is reserved for devices that number no reports.
          if (value == 0 || value > 0xFF) return std::nullopt;
          globals.reportId = value;
          info.usesReportIds = true;
          break;
        case kGlobalReportCount: globals.reportCount = value; break;
        case kGlobalPush:
          if (globalStack.size() >= kMaxPushDepth) return std::nullopt;
          globalStack.push_back(globals);
          break;
        case kGlobalPop:
          if (globalStack.empty()) return std::nullopt;
          globals = globalStack.back();
          globalStack.pop_back();
          break;
        default: break;  // logical/physical ranges and units do not change lengths
      }
    } else if (type == kTypeLocal) {
      if (tag == kLocalUsage && !haveUsage) {
        haveUsage = true;
        firstUsage = value;
        firstUsageExtended = dataSize == 4;
      }
    }
    // Type 3 (reserved) short items are skipped, as the kernel does.
  }

  if (depth != 0 || info.collections.empty()) return std::nullopt;

  for (const auto& [key, bits] : reportBits) {
    const auto& [collection, reportType, reportId] = key;
    (void)reportId;
    auto& caps = info.collections[collection];
    std::uint32_t& length = reportType == kInput    ? caps.inputLength
                            : reportType == kOutput ? caps.outputLength
                                                    : caps.featureLength;
    length = std::max(length, ByteLength(bits));
  }
  return info;
}

}  // namespace iap
