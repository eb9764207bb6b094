// The hidraw interface path parser over any text. A path may come from a
// caller of the library, so it is outside input: whatever is accepted must
// name a hidraw node and nothing else (the node is what gets opened), and
// what is accepted must survive a round trip through the formatter.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "linux_hid_path.h"

namespace {

bool SameFields(const iap::HidrawPath& a, const iap::HidrawPath& b) {
  return a.devnode == b.devnode && a.number == b.number && a.vid == b.vid && a.pid == b.pid &&
         a.usbInterface == b.usbInterface && a.collection == b.collection;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto number = iap::HidrawNumber(text)) {
    KEZ_FUZZ_CHECK(text.starts_with("hidraw") && text.size() > 6);
    KEZ_FUZZ_CHECK(text.find_first_not_of("0123456789", 6) == std::string_view::npos);
  }

  const auto path = iap::ParseHidrawPath(text);
  if (!path) return 0;

  // Only "/dev/hidraw<digits>" is ever opened.
  constexpr std::string_view kNode = "/dev/hidraw";
  KEZ_FUZZ_CHECK(path->devnode.starts_with(kNode) && path->devnode.size() > kNode.size());
  KEZ_FUZZ_CHECK(path->devnode.find_first_not_of("0123456789", kNode.size()) == std::string::npos);
  KEZ_FUZZ_CHECK(text.starts_with(path->devnode));
  KEZ_FUZZ_CHECK(iap::HidrawNumber(std::string_view(path->devnode).substr(5)) == path->number);
  if (path->collection) KEZ_FUZZ_CHECK(*path->collection >= 1 && *path->collection <= 99);

  const std::string formatted = iap::FormatHidrawPath(*path);
  const auto back = iap::ParseHidrawPath(formatted);
  KEZ_FUZZ_CHECK(back && SameFields(*back, *path));
  KEZ_FUZZ_CHECK(iap::FormatHidrawPath(*back) == formatted);
  return 0;
}
