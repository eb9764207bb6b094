// The attribute file NAME.json of a virtual bus interface, read the one way
// that both the backend and the notice source use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "posix/unique_fd.h"

namespace iap {

inline constexpr std::uint32_t kVhidDefaultReportLength = 65;

struct VhidInterface {
  std::string name;
  std::string path;  // the interface path the host sees
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint32_t inputLength = kVhidDefaultReportLength;
  std::uint32_t outputLength = kVhidDefaultReportLength;
  bool capsReadable = true;
  std::optional<std::string> product;
  std::string port;  // the device's location; NAME when the file names none
  // The same interface served on 127.0.0.1 for Windows programs; 0: not served.
  std::uint16_t tcpPort = 0;
  // What a TCP client sends first: only those who may read NAME.json (mode
  // 0600) may connect. Empty when the file names none.
  std::string tcpToken;
};

// NAME.json in `dir`, when it is a regular file of at most 64 KiB holding a
// valid attribute object; nullopt otherwise (the interface is then taken as
// not present yet). Never blocks: a FIFO or device node of that name is
// refused without being read. With `keep`, the descriptor the attributes were
// read from is handed over (the connection's claim is a lock on it).
std::optional<VhidInterface> ReadVhidAttributes(const std::string& dir, const std::string& name,
                                                UniqueFd* keep = nullptr);

}  // namespace iap
