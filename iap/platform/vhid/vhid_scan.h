// What both virtual-bus backends share: the directory scan (attribute files
// are read by vhid_attributes.h). Only the connection differs: the interface's SOCK_SEQPACKET
// socket on Linux, its TCP port on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hid_backend.h"
#include "vhid_attributes.h"

namespace iap {

// The interfaces present now, in ascending byte order of NAME; nullopt when
// the directory cannot be listed. An interface counts when NAME.json and the
// connection file of this platform (`connectionSuffix`, e.g. ".sock") are
// both there, or, with an empty suffix, when NAME.json alone is.
// `descriptorsShort`, when given, is set when the process or the system ran
// out of file descriptors while listing or reading: interfaces may be missing.
std::optional<std::vector<VhidInterface>> Scan(const std::filesystem::path& dir,
                                               const std::string& connectionSuffix,
                                               bool* descriptorsShort = nullptr);

// One scan's interfaces, walked by index as the searches do; the same for
// both connections.
class VhidInterfaceSet final : public HidInterfaceSet {
 public:
  explicit VhidInterfaceSet(std::vector<VhidInterface> entries) : entries_(std::move(entries)) {}

  Step Interface(std::uint32_t index) override {
    return index < entries_.size() ? Step::Ok : Step::NoMore;
  }
  std::optional<std::string> Path(std::uint32_t index) override {
    return Field(index, &VhidInterface::path);
  }
  std::optional<std::string> ProductString(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].product;
  }
  std::optional<std::string> Port(std::uint32_t index) override {
    return Field(index, &VhidInterface::port);
  }
  std::optional<HidIds> ListedIds(std::uint32_t index) override {
    if (index >= entries_.size()) return std::nullopt;
    return HidIds{entries_[index].vid, entries_[index].pid};
  }

 private:
  std::optional<std::string> Field(std::uint32_t index, std::string VhidInterface::*field) const {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].*field;
  }

  std::vector<VhidInterface> entries_;
};

}  // namespace iap
