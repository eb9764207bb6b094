// The HID report descriptor parser over any bytes. A report descriptor is
// what a USB device says about itself, so a broken or hostile device hands
// over whatever it likes: the parser must stay inside the buffer, finish,
// and either refuse the descriptor or report lengths the kernel could carry.
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "common/hid_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> descriptor(data, size);
  const auto info = iap::ParseHidReportDescriptor(descriptor);
  if (!info) return 0;

  KEZ_FUZZ_CHECK(!info->collections.empty());
  // Data bytes plus the report id byte.
  constexpr std::uint32_t kLongest = iap::kHidMaxReportBytes + 1;
  for (const iap::HidCollectionCaps& caps : info->collections) {
    KEZ_FUZZ_CHECK(caps.inputLength <= kLongest);
    KEZ_FUZZ_CHECK(caps.outputLength <= kLongest);
    KEZ_FUZZ_CHECK(caps.featureLength <= kLongest);
  }

  // Same bytes, same answer.
  const auto again = iap::ParseHidReportDescriptor(descriptor);
  KEZ_FUZZ_CHECK(again && again->collections.size() == info->collections.size() &&
                 again->usesReportIds == info->usesReportIds);
  return 0;
}
