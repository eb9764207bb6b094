// Internal pieces of the library that need no simulator, so they also run in
// the Windows build: the frame checksum, fitting UTF-8 text and the search walk
// over a scripted enumerator with failures the virtual bus never produces.
// Links the core, not the shared object.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iap_frame.h"
#include "core/library.h"
#include "core/search.h"
#include "core/utf8_text.h"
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
  const Case cases[] = {{0, ""},       {1, "a"},          {2, "a"},         {3, "a\xC3\xA9"},
                        {5, "a\xC3\xA9"}, {6, "a\xC3\xA9\xE9\x94\xAE"}, {9, "a\xC3\xA9\xE9\x94\xAE"},
                        {10, text.substr(0, 10)}, {11, text}, {50, text}};
  for (const Case& c : cases) EXPECT_EQ(iap::CutUtf8(text, c.max), c.expected) << c.max;
  EXPECT_EQ(iap::CutUtf8(std::string("ab\0cd", 5), 10), "ab");
}

// A scripted enumerator, to walk the search over failures the virtual bus
// never produces.
struct Script {
  std::vector<iap::HidInterfaceSet::Step> steps;  // per index; past the end: NoMore
  std::map<std::uint32_t, bool> pathFails;
  int opened = 0;
  int open = 0;
  int interfaceCalls = 0;
};

class ScriptedDevice final : public iap::HidDevice {
 public:
  explicit ScriptedDevice(Script& script) : script_(script) { ++script_.open; }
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
  iap::IoStatus Write(const std::uint8_t*, std::size_t, int) override { return iap::IoStatus::Failed; }
  iap::IoStatus Read(std::uint8_t*, std::size_t, int, std::size_t&) override { return iap::IoStatus::Failed; }

 private:
  Script& script_;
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

 private:
  Script& script_;
};

class ScriptedBackend final : public iap::HidBackend {
 public:
  explicit ScriptedBackend(Script& script) : script_(script) {}
  std::unique_ptr<iap::HidInterfaceSet> Enumerate() override { return std::make_unique<ScriptedSet>(script_); }
  std::unique_ptr<iap::HidDevice> Open(const std::string&, iap::OpenMode) override {
    ++script_.opened;
    return std::make_unique<ScriptedDevice>(script_);
  }

 private:
  Script& script_;
};

class ScriptedSearch : public ::testing::Test {
 protected:
  void SetUp() override { Library::Instance().SetBackendForTesting(std::make_unique<ScriptedBackend>(script_)); }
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

}  // namespace
}  // namespace iaptest
