// Stands in for the SetupAPI backend until it is built in: a system on which
// no HID interface is present. Searches then end with no device, the
// documented outcome, and never touch a real one.
#include "windows_native.h"

namespace iap {

namespace {

class EmptyInterfaceSet final : public HidInterfaceSet {
 public:
  Step Interface(std::uint32_t) override { return Step::NoMore; }
  std::optional<std::string> Path(std::uint32_t) override { return std::nullopt; }
  std::optional<std::string> ProductString(std::uint32_t) override { return std::nullopt; }
};

class EmptyBackend final : public HidBackend {
 public:
  std::unique_ptr<HidInterfaceSet> Enumerate() override { return std::make_unique<EmptyInterfaceSet>(); }
  std::unique_ptr<HidDevice> Open(const std::string&, OpenMode) override { return nullptr; }
};

}  // namespace

std::unique_ptr<HidBackend> CreateWindowsNativeBackend() { return std::make_unique<EmptyBackend>(); }

}  // namespace iap
