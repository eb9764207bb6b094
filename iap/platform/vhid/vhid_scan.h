// What both virtual-bus backends share: the directory scan and the attribute
// files. Only the connection differs: the interface's SOCK_SEQPACKET socket
// on Linux, its TCP port on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace iap {

inline constexpr std::int64_t kVhidDefaultReportLength = 65;

struct VhidInterface {
  std::string name;
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint32_t inputLength = kVhidDefaultReportLength;
  std::uint32_t outputLength = kVhidDefaultReportLength;
  bool capsReadable = true;
  std::optional<std::string> product;
  // 0: the interface is not served over TCP.
  std::uint16_t tcpPort = 0;
};

// NAME's attributes; nullopt when NAME.json is not (yet) a valid attribute file.
std::optional<VhidInterface> ReadInterface(const std::filesystem::path& dir, const std::string& name);

// The interfaces present now, in ascending byte order of NAME; nullopt when
// the directory cannot be listed. An interface counts when NAME.json and the
// connection file of this platform (`connectionSuffix`, e.g. ".sock") are
// both there, or, with an empty suffix, when NAME.json alone is.
std::optional<std::vector<VhidInterface>> Scan(const std::filesystem::path& dir,
                                               const std::string& connectionSuffix);

}  // namespace iap
