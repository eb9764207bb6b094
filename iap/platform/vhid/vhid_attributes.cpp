/*
 * Turns one JSON attribute file into a VhidInterface, or nullopt if it cannot be opened, read,
 * parsed or accepted. The file is opened without blocking, checked for type and size on that same
 * descriptor, read whole and parsed without exceptions. Numbers are then range-checked before they
 * are narrowed, and optional fields fall back to defaults. One bad field refuses the whole file,
 * so a caller never gets a half-filled entry.
 */
#include "vhid_attributes.h"

#include "common/wide_file_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace iap {

namespace {

// An attribute file is a few hundred bytes; anything far larger is not one.
constexpr std::int64_t kMaxAttributeFileSize = 64 * 1024;

#if defined(_WIN32)
// Windows has neither FIFOs nor O_NONBLOCK for files; the reader only has
// to refuse what is not a regular file.
int OpenForReading(const std::string& file) {
  // Binary mode, since text mode would translate line ends and stop at a Ctrl-Z byte.
  return ::_wopen(WideFileName(file).c_str(), _O_RDONLY | _O_BINARY);
}
bool IsRegular(const struct stat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
#else
// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
int OpenForReading(const std::string& file) {
  // O_NOCTTY keeps a terminal opened under this name from becoming the controlling one.
  return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}
bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }
#endif

// The fallback stands in for a missing key and is not range-checked; a null fallback makes the key
// required. A key that is present but not an integer, such as 3.0 or "3", or out of range gives
// nullopt even when there is a fallback.
std::optional<std::int64_t> IntegerField(const nlohmann::json& object, const char* key,
                                         std::optional<std::int64_t> fallback, std::int64_t low,
                                         std::int64_t high) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) return std::nullopt;
  // Capped before the cast: 18446744073709551615 would otherwise turn into -1, while INT64_MAX
  // stays above the upper bounds used here and is refused.
  std::int64_t value =
      it->is_number_unsigned()
          ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
          : it->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The whole file, from a descriptor that names a regular file of bounded size.
std::optional<std::string> ReadBounded(int fd) {
  struct stat st {};
  // Asked of the open descriptor, not the name, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !IsRegular(st) || st.st_size > kMaxAttributeFileSize)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    // Grown since fstat: still not an attribute file.
    if (text.size() > static_cast<std::size_t>(kMaxAttributeFileSize)) return std::nullopt;
  }
}

}  // namespace

std::optional<VhidInterface> ReadVhidAttributes(const std::string& dir, const std::string& name,
                                                UniqueFd* keep) {
  const std::string file = dir + "/" + name + ".json";
  UniqueFd fd(OpenForReading(file));
  if (!fd) return std::nullopt;
  const std::optional<std::string> text = ReadBounded(fd.get());
  if (!text) return std::nullopt;

  nlohmann::json attrs = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (attrs.is_discarded() || !attrs.is_object()) return std::nullopt;

  auto vid = IntegerField(attrs, "vendor_id", std::nullopt, 0, 0xFFFF);
  auto pid = IntegerField(attrs, "product_id", std::nullopt, 0, 0xFFFF);
  auto interface = IntegerField(attrs, "interface", 0, 0, 255);
  auto inputLength =
      IntegerField(attrs, "input_report_length", kVhidDefaultReportLength, 0, 0xFFFF);
  auto outputLength =
      IntegerField(attrs, "output_report_length", kVhidDefaultReportLength, 0, 0xFFFF);
  // A missing port becomes 0, but a written 0 is refused because the range starts at 1. So 0 in
  // the entry means that the file gave none.
  auto tcpPort = IntegerField(attrs, "tcp_port", 0, 1, 0xFFFF);
  if (!vid || !pid || !interface || !inputLength || !outputLength || !tcpPort) return std::nullopt;

  VhidInterface entry;
  entry.name = name;
  entry.vid = static_cast<std::uint16_t>(*vid);
  entry.pid = static_cast<std::uint16_t>(*pid);
  entry.inputLength = static_cast<std::uint32_t>(*inputLength);
  entry.outputLength = static_cast<std::uint32_t>(*outputLength);
  entry.tcpPort = static_cast<std::uint16_t>(*tcpPort);

  // Absent keeps the entry's default; present with the wrong type refuses the file.
  if (auto it = attrs.find("caps_readable"); it != attrs.end()) {
    if (!it->is_boolean()) return std::nullopt;
    entry.capsReadable = it->get<bool>();
  }
  if (auto it = attrs.find("product"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.product = it->get<std::string>();
  }
  if (auto it = attrs.find("tcp_token"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.tcpToken = it->get<std::string>();
  }
  // Without a "port" key, the interface's own name serves as its port.
  entry.port = name;
  if (auto it = attrs.find("port"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.port = it->get<std::string>();
  }
  if (auto it = attrs.find("path"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.path = it->get<std::string>();
  } else {
    char tail[64];
    // Hexadecimal ids but a decimal interface number: name "a", vendor 0x1234, product 0xAB and
    // interface 10 give "vhid:a&vid_1234&pid_00ab&mi_10".
    std::snprintf(tail, sizeof tail, "&vid_%04x&pid_%04x&mi_%02d", entry.vid, entry.pid,
                  static_cast<int>(*interface));
    entry.path = "vhid:" + name + tail;
  }
  // Handed over on success alone: after a refusal *keep is untouched and the descriptor closes on
  // return. Its read position is at the end of the file.
  if (keep != nullptr) *keep = std::move(fd);
  return entry;
}

}  // namespace iap
