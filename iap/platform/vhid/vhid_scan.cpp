#include "vhid_scan.h"

#include <algorithm>
#include <cerrno>
#include <set>

namespace iap {

namespace {

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

std::optional<std::vector<VhidInterface>> Scan(const std::filesystem::path& dir,
                                               const std::string& connectionSuffix,
                                               bool* descriptorsShort) {
  const auto note = [descriptorsShort](int error) {
    if (descriptorsShort != nullptr && OutOfDescriptors(error)) *descriptorsShort = true;
  };
  if (descriptorsShort != nullptr) *descriptorsShort = false;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    note(ec.value());
    return std::nullopt;
  }
  std::set<std::string> sockets;
  std::set<std::string> attributes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      note(ec.value());
      return std::nullopt;
    }
    std::string file = it->path().filename().string();
    auto stem = [&](std::string_view suffix) {
      return file.substr(0, file.size() - suffix.size());
    };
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
    // An attribute file that cannot be opened for want of descriptors hides
    // a device that is there: say so rather than report it absent.
    errno = 0;
    if (auto entry = ReadVhidAttributes(dir.string(), name)) {
      found.push_back(std::move(*entry));
    } else {
      note(errno);
    }
  }
  return found;
}

}  // namespace iap
