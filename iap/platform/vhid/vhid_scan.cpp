#include "vhid_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

namespace iap {

namespace {

// An attribute file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxAttributeFileSize = 64 * 1024;

std::optional<std::int64_t> IntegerField(const nlohmann::json& object, const char* key,
                                         std::optional<std::int64_t> fallback, std::int64_t low,
                                         std::int64_t high) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) return std::nullopt;
  std::int64_t value = it->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                           : it->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

// A device writes its attribute file atomically once its socket listens, so a
// file that cannot be read or parsed, or lacks the identifiers, is treated as
// an interface that is not (yet) present rather than one with unreadable
// identifiers.
std::optional<VhidInterface> ReadInterface(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path file = dir / (name + ".json");
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxAttributeFileSize) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  nlohmann::json attrs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (attrs.is_discarded() || !attrs.is_object()) return std::nullopt;

  auto vid = IntegerField(attrs, "vendor_id", std::nullopt, 0, 0xFFFF);
  auto pid = IntegerField(attrs, "product_id", std::nullopt, 0, 0xFFFF);
  auto interface = IntegerField(attrs, "interface", 0, 0, 255);
  auto inputLength = IntegerField(attrs, "input_report_length", kVhidDefaultReportLength, 0, 0xFFFF);
  auto outputLength = IntegerField(attrs, "output_report_length", kVhidDefaultReportLength, 0, 0xFFFF);
  auto tcpPort = IntegerField(attrs, "tcp_port", 0, 1, 0xFFFF);
  if (!vid || !pid || !interface || !inputLength || !outputLength || !tcpPort) return std::nullopt;

  VhidInterface entry;
  entry.name = name;
  entry.vid = static_cast<std::uint16_t>(*vid);
  entry.pid = static_cast<std::uint16_t>(*pid);
  entry.inputLength = static_cast<std::uint32_t>(*inputLength);
  entry.outputLength = static_cast<std::uint32_t>(*outputLength);
  entry.tcpPort = static_cast<std::uint16_t>(*tcpPort);

  if (auto it = attrs.find("caps_readable"); it != attrs.end()) {
    if (!it->is_boolean()) return std::nullopt;
    entry.capsReadable = it->get<bool>();
  }
  if (auto it = attrs.find("product"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.product = it->get<std::string>();
  }
  if (auto it = attrs.find("path"); it != attrs.end()) {
    if (!it->is_string()) return std::nullopt;
    entry.path = it->get<std::string>();
  } else {
    char tail[64];
    std::snprintf(tail, sizeof tail, "&vid_%04x&pid_%04x&mi_%02d", entry.vid, entry.pid,
                  static_cast<int>(*interface));
    entry.path = "vhid:" + name + tail;
  }
  return entry;
}

std::optional<std::vector<VhidInterface>> Scan(const std::filesystem::path& dir,
                                               const std::string& connectionSuffix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::set<std::string> sockets;
  std::set<std::string> attributes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string file = it->path().filename().string();
    auto stem = [&](std::string_view suffix) { return file.substr(0, file.size() - suffix.size()); };
    if (!connectionSuffix.empty() && file.size() > connectionSuffix.size() &&
        file.ends_with(connectionSuffix)) {
      sockets.insert(stem(connectionSuffix));
    }
    if (file.size() > 5 && file.ends_with(".json")) attributes.insert(stem(".json"));
  }
  // std::set<std::string> orders by char_traits<char>::compare, which compares
  // as unsigned bytes.
  std::vector<VhidInterface> found;
  for (const std::string& name : attributes) {
    if (!connectionSuffix.empty() && !sockets.contains(name)) continue;
    if (auto entry = ReadInterface(dir, name)) found.push_back(std::move(*entry));
  }
  return found;
}

}  // namespace iap
