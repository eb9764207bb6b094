#include "vhid_scan.h"

#include <algorithm>
#include <set>

namespace iap {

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
    if (auto entry = ReadVhidAttributes(dir.string(), name)) found.push_back(std::move(*entry));
  }
  return found;
}

}  // namespace iap
