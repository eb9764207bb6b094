/*
 * Reads a package's header, unscrambles it in place and hands back the chip type and the two USB
 * identifier pairs stored in it. Size and length are checked before the bytes are used, and the
 * magic is checked before the fields. On a failure the caller gets nullopt and a message in
 * `error`.
 */
#include "package_ids.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "package_state.h"  // header layout constants only
#include "unscramble.h"

namespace devsim {

std::optional<PackageDeviceIds> ReadPackageDeviceIds(const std::filesystem::path& file,
                                                     std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot open package " + file.string();
    return std::nullopt;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A file of exactly the buffer size still passes.
  if (ec || size > kez::kImageBufferSize) {
    error = "package " + file.string() + " is larger than 2,097,152 bytes";
    return std::nullopt;
  }
  std::vector<std::uint8_t> head(kez::kHeaderLength, 0);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  if (in.gcount() != static_cast<std::streamsize>(head.size())) {
    error = "package " + file.string() + " is shorter than its header";
    return std::nullopt;
  }
  // The key runs from the file's first byte, so the header alone unscrambles.
  kez::Unscramble(head);
  // The magic is the test that the key fits. With another key the identifiers below would be noise
  // that looks like ordinary numbers.
  if (!std::equal(kez::kPackageMagic.begin(), kez::kPackageMagic.end(), head.begin())) {
    error = "package " + file.string() + " does not unscramble with this build's key (bad magic)";
    return std::nullopt;
  }
  PackageDeviceIds ids;
  ids.chipType = head[kez::header::kChipType];
  ids.primaryVid = kez::ReadU16(&head[kez::header::kPrimaryVid]);
  ids.primaryPid = kez::ReadU16(&head[kez::header::kPrimaryPid]);
  ids.secondaryVid = kez::ReadU16(&head[kez::header::kSecondaryVid]);
  ids.secondaryPid = kez::ReadU16(&head[kez::header::kSecondaryPid]);
  return ids;
}

}  // namespace devsim
