// Internal pieces of the library that need no simulator, so they also run in
// the Windows build: the frame checksum, fitting UTF-8 text and the search walk
// over a scripted enumerator with failures the virtual bus never produces.
// Links the core, not the shared object.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bus_view.h"
#include "core/commands.h"
#include "core/iap_frame.h"
#include "core/library.h"
#include "core/programming.h"
#include "core/search.h"
#include "utf8_text.h"
#include "platform/hid_backend.h"

namespace iaptest {
namespace {

using iap::Library;

TEST(FrameChecksum, SumsModulo256) {
  const std::uint8_t ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(iap::FrameChecksum(ff, 6), 0xFA);
  EXPECT_EQ(iap::FrameChecksum(ff, 0), 0x00);
  std::array<std::uint8_t, 61> args;
  args.fill(0x01);
  iap::Report frame = iap::IapFrame(0xE3, args);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[2], 61);
  EXPECT_EQ(frame[64], static_cast<std::uint8_t>(0xE3 + 61 + 61));
}

TEST(CutUtf8, NeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE9\x94\xAE\xF0\x9F\x98\x80z";  // a é 键 😀 z
  struct Case {
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {{0, ""},
                        {1, "a"},
                        {2, "a"},
                        {3, "a\xC3\xA9"},
                        {5, "a\xC3\xA9"},
                        {6, "a\xC3\xA9\xE9\x94\xAE"},
                        {9, "a\xC3\xA9\xE9\x94\xAE"},
                        {10, text.substr(0, 10)},
                        {11, text},
                        {50, text}};
  for (const Case& c : cases) EXPECT_EQ(iap::CutUtf8(text, c.max), c.expected) << c.max;
  EXPECT_EQ(iap::CutUtf8(std::string("ab\0cd", 5), 10), "ab");
}

// A scripted enumerator, to walk the search over failures the virtual bus
// never produces.
struct Script {
  std::vector<iap::HidInterfaceSet::Step> steps;  // per index; past the end: NoMore
  std::map<std::uint32_t, bool> pathFails;
  std::map<std::uint32_t, iap::HidBackend::OpenFailure> openFails;
  std::map<std::uint32_t, long> heldBy;   // another program's claim, by index
  bool portsKnown = false;                // Port(index) is "port<index>"
  std::map<std::string, long> portsHeld;  // another program's hold, by port
  int opened = 0;
  int open = 0;
  int interfaceCalls = 0;
};

class ScriptedDevice final : public iap::HidDevice {
 public:
  ScriptedDevice(Script& script, std::uint32_t index) : script_(script), index_(index) {
    ++script_.open;
  }
  ~ScriptedDevice() override { --script_.open; }
  bool GetAttributes(std::uint16_t& vid, std::uint16_t& pid) override {
    vid = 0x1234;
    pid = 0x5678;
    return true;
  }
  bool GetCaps(std::uint32_t& in, std::uint32_t& out) override {
    in = out = 65;
    return true;
  }
  iap::IoStatus Write(const std::uint8_t*, std::size_t, int) override {
    return iap::IoStatus::Failed;
  }
  iap::IoStatus Read(std::uint8_t*, std::size_t, int, std::size_t&) override {
    return iap::IoStatus::Failed;
  }
  Claim ClaimExclusive(long& holderPid) override {
    const auto held = script_.heldBy.find(index_);
    holderPid = held == script_.heldBy.end() ? 0 : held->second;
    return held == script_.heldBy.end() ? Claim::Taken : Claim::Held;
  }

 private:
  Script& script_;
  std::uint32_t index_;
};

class ScriptedSet final : public iap::HidInterfaceSet {
 public:
  explicit ScriptedSet(Script& script) : script_(script) {}
  Step Interface(std::uint32_t index) override {
    ++script_.interfaceCalls;
    return index < script_.steps.size() ? script_.steps[index] : Step::NoMore;
  }
  std::optional<std::string> Path(std::uint32_t index) override {
    if (script_.pathFails[index]) return std::nullopt;
    return "scripted" + std::to_string(index) + "&mi_04";
  }
  std::optional<std::string> ProductString(std::uint32_t) override { return std::nullopt; }
  std::optional<iap::HidIds> ListedIds(std::uint32_t) override {
    return iap::HidIds{0x1234, 0x5678};
  }
  std::optional<std::string> Port(std::uint32_t index) override {
    if (!script_.portsKnown) return std::nullopt;
    return "port" + std::to_string(index);
  }

 private:
  Script& script_;
};

class ScriptedBackend final : public iap::HidBackend {
 public:
  explicit ScriptedBackend(Script& script) : script_(script) {}
  std::unique_ptr<iap::HidInterfaceSet> Enumerate() override {
    return std::make_unique<ScriptedSet>(script_);
  }
  std::unique_ptr<iap::HidDevice> Open(const std::string& path, iap::OpenMode mode) override {
    OpenFailure why = OpenFailure::None;
    return OpenExplained(path, mode, why);
  }
  std::unique_ptr<iap::HidDevice> OpenExplained(const std::string& path, iap::OpenMode,
                                                OpenFailure& why) override {
    const auto index =
        static_cast<std::uint32_t>(std::stoul(path.substr(std::string("scripted").size())));
    const auto fails = script_.openFails.find(index);
    why = fails == script_.openFails.end() ? OpenFailure::None : fails->second;
    if (why != OpenFailure::None) return nullptr;
    ++script_.opened;
    return std::make_unique<ScriptedDevice>(script_, index);
  }
  iap::HidDevice::Claim ProbePort(const std::string& port, long& holderPid) override {
    const auto held = script_.portsHeld.find(port);
    holderPid = held == script_.portsHeld.end() ? 0 : held->second;
    return held == script_.portsHeld.end() ? iap::HidDevice::Claim::Taken
                                           : iap::HidDevice::Claim::Held;
  }

 private:
  Script& script_;
};

class ScriptedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Library::Instance().SetBackendForTesting(std::make_unique<ScriptedBackend>(script_));
  }
  void TearDown() override {
    iap::CloseDevice(Library::Instance());
    Library::Instance().SetBackendForTesting(nullptr);
  }
  Script script_;
};

using Step = iap::HidInterfaceSet::Step;

TEST_F(ScriptedSearch, EnumeratorErrorsAreSkippedIndexByIndex) {
  script_.steps = {Step::Error, Step::Error, Step::Ok};
  EXPECT_EQ(iap::SearchDevDe(Library::Instance()), 1);
  EXPECT_EQ(script_.opened, 1);
  EXPECT_EQ(script_.open, 1);
}

TEST_F(ScriptedSearch, AnEnumeratorThatOnlyFailsEndsTheSearch) {
  script_.steps.assign(100000, Step::Error);
  EXPECT_EQ(iap::SearchDevDe(Library::Instance()), 0);
  EXPECT_LT(script_.interfaceCalls, 100);
  EXPECT_EQ(script_.opened, 0);
  EXPECT_EQ(script_.open, 0);
}

TEST_F(ScriptedSearch, AnUndeliverablePathEndsTheSearchWithNoLink) {
  script_.steps = {Step::Ok, Step::Ok, Step::Ok};
  script_.pathFails[1] = true;
  // Index 0 opens but is not the wanted device; index 1's path fails.
  EXPECT_EQ(iap::SearchDevEx(Library::Instance(), 0x1234, 0x9999), 0);
  EXPECT_EQ(script_.opened, 1);
  EXPECT_EQ(script_.open, 0);
  EXPECT_FALSE(Library::Instance().Link().IsOpen());
}

// An interface another program has open where the system lets no second one
// in is in use, as one whose claim is held: nothing else is opened for it.
TEST_F(ScriptedSearch, AnInterfaceOpenUnsharedElsewhereIsInUse) {
  script_.steps = {Step::Ok};
  script_.openFails = {{0, iap::HidBackend::OpenFailure::InUse}};
  Library& lib = Library::Instance();
  EXPECT_EQ(iap::SearchDevEx(lib, 0x1234, 0x5678), 0);
  EXPECT_EQ(lib.LastSearchOutcome().load(), IAPEXT_SEARCH_IN_USE);
  EXPECT_EQ(lib.LastSearchHolderPid().load(), 0);
  EXPECT_EQ(script_.open, 0);
}

// A device at a port another program holds is not even opened: where the
// system lets one program in at a time, a look would refuse the holder.
TEST_F(ScriptedSearch, ADeviceAtAPortHeldElsewhereIsNeverOpened) {
  script_.steps = {Step::Ok, Step::Ok};
  script_.portsKnown = true;
  script_.portsHeld["port0"] = 777;
  Library& lib = Library::Instance();
  EXPECT_EQ(iap::SearchDevEx(lib, 0x1234, 0x5678), 1);  // the free one, at port1
  EXPECT_EQ(script_.opened, 1);
  script_.portsHeld["port1"] = 778;
  script_.opened = 0;
  EXPECT_EQ(iap::SearchDevEx(lib, 0x1234, 0x5678), 0);
  EXPECT_EQ(lib.LastSearchOutcome().load(), IAPEXT_SEARCH_IN_USE);
  EXPECT_EQ(lib.LastSearchHolderPid().load(), 777);
  EXPECT_EQ(script_.opened, 0);
}

// The published view walks as the searches do and says, per interface, why
// this process could not make it its link; nothing stays open.
TEST_F(ScriptedSearch, TheViewOfTheBusSaysWhyEachInterfaceCannotBeUsed) {
  using Failure = iap::HidBackend::OpenFailure;
  script_.steps = {Step::Ok, Step::Error, Step::Ok, Step::Ok, Step::Ok, Step::Ok};
  script_.openFails = {{2, Failure::NoPermission}, {3, Failure::Other}, {5, Failure::InUse}};
  script_.heldBy[4] = 4242;
  iap::BusView view = iap::ViewBus(Library::Instance());
  EXPECT_EQ(view.end, iap::WalkEnd::Finished);
  ASSERT_EQ(view.entries.size(), 5u);  // the failing index is skipped, as a search skips it
  struct Expected {
    int access;
    std::uint32_t flags;
    long holderPid;
  };
  const std::uint32_t opened = IAPEXT_IF_OPENED | IAPEXT_IF_IDS | IAPEXT_IF_REPORTS |
                               IAPEXT_IF_IAP_INTERFACE | IAPEXT_IF_CANDIDATE;
  const Expected expected[] = {
      {IAPEXT_ACCESS_OPEN, opened, 0},
      {IAPEXT_ACCESS_NO_PERMISSION, IAPEXT_IF_IDS | IAPEXT_IF_IAP_INTERFACE, 0},  // ids as listed
      {IAPEXT_ACCESS_FAILED, IAPEXT_IF_IDS | IAPEXT_IF_IAP_INTERFACE, 0},
      {IAPEXT_ACCESS_HELD, opened, 4242},
      // Open unshared by another program: held, by whom the system does not say.
      {IAPEXT_ACCESS_HELD, IAPEXT_IF_IDS | IAPEXT_IF_IAP_INTERFACE, 0},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const IapExtInterface& e = view.entries[i];
    EXPECT_EQ(e.access, expected[i].access) << i;
    EXPECT_EQ(e.flags, expected[i].flags) << i;
    EXPECT_EQ(e.holderPid, expected[i].holderPid) << i;
    EXPECT_EQ(e.interfaceNumber, 4) << i;
    EXPECT_EQ(e.vendorId, 0x1234) << i;
  }
  EXPECT_EQ(script_.open, 0);

  // As many failures in a row as end a search end the view there too.
  script_.steps = {Step::Ok};
  script_.steps.insert(script_.steps.end(), 16, Step::Error);
  script_.steps.push_back(Step::Ok);
  view = iap::ViewBus(Library::Instance());
  EXPECT_EQ(view.end, iap::WalkEnd::Cut);
  EXPECT_EQ(view.entries.size(), 1u);
}

// A link that answers every frame with the same reply, to judge replies
// the device would never send to its own questions.
class OneReplyDevice final : public iap::HidDevice {
 public:
  explicit OneReplyDevice(std::vector<std::uint8_t> reply) : reply_(std::move(reply)) {}
  bool GetAttributes(std::uint16_t&, std::uint16_t&) override { return false; }
  bool GetCaps(std::uint32_t&, std::uint32_t&) override { return false; }
  iap::IoStatus Write(const std::uint8_t*, std::size_t, int) override { return iap::IoStatus::Ok; }
  iap::IoStatus Read(std::uint8_t* data, std::size_t length, int, std::size_t& received) override {
    // A whole report, as the device sends: the reply, then zeros.
    std::fill_n(data, length, 0);
    std::copy_n(reply_.begin(), std::min(length, reply_.size()), data);
    received = length;
    return iap::IoStatus::Ok;
  }

 private:
  std::vector<std::uint8_t> reply_;
};

// Every open handle of an interface reads every reply: one that answers
// another program's question fails the command as a stray transfer, while
// the device's own refusals (an acknowledgement, also to the questions
// answered otherwise) and unknown markers still read as refusals.
TEST(StrayReplies, FailTheCommandAsAStrayTransfer) {
  Library& lib = Library::Instance();
  lib.SetPauseForTesting([](int) {});
  const std::vector<std::uint8_t> info{0x00, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 0x25, 0x00};
  const std::vector<std::uint8_t> ident{0x00, 0xA5, 0x01, 0x01};
  const std::vector<std::uint8_t> refused{0x00, 0x0F, 0x01, 0x02};
  const std::vector<std::uint8_t> done{0x00, 0x0F, 0x01, 0x00};
  const std::vector<std::uint8_t> unknown{0x00, 0x55, 0x01, 0x00};
  const std::uint8_t block[4] = {1, 2, 3, 4};
  DeviceInfo out{};
  using Command = std::function<int()>;
  const Command erase = [&] { return iap::Erase(lib, 0x1000, 16); };
  const Command program = [&] {
    return iap::SendImage(lib, iap::BlockCommand::Program, block, 4, 1, 0x1000);
  };
  const Command verify = [&] {
    return iap::SendImage(lib, iap::BlockCommand::Verify, block, 4, 1, 0x1000);
  };
  const Command end = [&] { return iap::End(lib); };
  const Command restart = [&] { return iap::PlainCommand(lib, IAPEXT_CMD_RESTART, {}); };
  const Command identify = [&] { return iap::Identify(lib, true); };
  const Command devInfo = [&] { return iap::GetDevInfo(lib, 2, &out); };
  struct Case {
    const char* what;
    const Command* command;
    const std::vector<std::uint8_t>* reply;
    int result;
    int status;
  };
  const Case cases[] = {
      {"erase, info", &erase, &info, 0, IAPEXT_XFER_STRAY},
      {"erase, identify", &erase, &ident, 0, IAPEXT_XFER_STRAY},
      {"program, info", &program, &info, 0, IAPEXT_XFER_STRAY},
      {"verify, identify", &verify, &ident, 0, IAPEXT_XFER_STRAY},
      {"end, info", &end, &info, 0, IAPEXT_XFER_STRAY},
      {"restart, identify", &restart, &ident, 0, IAPEXT_XFER_STRAY},
      {"identify, info", &identify, &info, 0, IAPEXT_XFER_STRAY},
      {"device information, identify", &devInfo, &ident, 0, IAPEXT_XFER_STRAY},
      {"device information, refused", &devInfo, &refused, 0, IAPEXT_XFER_OK},
      {"identify, refused", &identify, &refused, 0, IAPEXT_XFER_OK},
      {"erase, refused", &erase, &refused, 0, IAPEXT_XFER_OK},
      {"erase, unknown marker", &erase, &unknown, 0, IAPEXT_XFER_OK},
      {"erase, done", &erase, &done, 1, IAPEXT_XFER_OK},
      {"device information, its own", &devInfo, &info, 1, IAPEXT_XFER_OK},
  };
  for (const Case& c : cases) {
    lib.Link().LinkHandle = std::make_unique<OneReplyDevice>(*c.reply);
    lib.Link().mode = iap::OpenMode::Async;
    EXPECT_EQ((*c.command)(), c.result) << c.what;
    EXPECT_EQ(lib.LastTransferStatus().load(), c.status) << c.what;
  }
  lib.Link().Close();
  lib.SetPauseForTesting(nullptr);
}

}  // namespace
}  // namespace iaptest
