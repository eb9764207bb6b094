// The searches, the chip-type search and the product-string search through
// the exported C functions, against the simulator.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"
#include "sim_fixture.h"

namespace iaptest {
namespace {

class Search : public SimFixture {
 protected:
  void TearDown() override {
    McuProgramIAP_CloseDevice();
    SimFixture::TearDown();
  }
  // Which of the devices the link is open to (by their open connections).
  static void ExpectOpen(std::initializer_list<devsim::Device*> devices,
                         const std::vector<int>& expected) {
    EXPECT_EQ(ConnectionsSettled(devices, expected), expected);
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
};

TEST_F(Search, NothingPresentFindsNothing) {
  const std::function<int()> searches[] = {
      McuProgramIAP_SearchDev,
      [] { return McuProgramIAP_SearchDevEx(0x1234, 0x5678); },
      [] { return McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678); },
      McuProgramIAP_SearchDevDe,
      [] { return McuProgramIAP_SearchDevEnp(9); },
      [] {
        char name[16];
        std::uint16_t vid, pid;
        return McuProgramIAP_SearchDevDeGet(name, sizeof name, &vid, &pid);
      },
  };
  for (const auto& search : searches) EXPECT_EQ(search(), 0);
}

TEST_F(Search, ASearchDropsThePreviousLinkEvenWhenItFindsNothing) {
  devsim::Device& device = Add("kbd");
  ASSERT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
  ExpectOpen({&device}, {1});
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x9999), 0);
  ExpectOpen({&device}, {0});
  EXPECT_EQ(McuProgramIAP_End(), 0);
  EXPECT_EQ(device.FrameLog().size(), 0u);
}

TEST_F(Search, IdentifiersAndInterfaceMarker) {
  devsim::DeviceConfig shouting = Config("a-shouting", 0x05AC, 0x024F);
  shouting.path = "vhid:a-shouting&vid_05ac&pid_024f&MI_04";
  devsim::Device& upper = Add(shouting);
  devsim::DeviceConfig iface2 = Config("b-iface2", 0x05AC, 0x024F);
  iface2.interfaceNumber = 2;
  devsim::Device& other = Add(iface2);
  devsim::Device& defaultPair = Add("c-default", 0x05AC, 0x024F);

  // "MI_04" in capitals is not the marker; interface 2 is not interface 4.
  EXPECT_EQ(McuProgramIAP_SearchDev(), 1);
  ExpectOpen({&upper, &other, &defaultPair}, {0, 0, 1});
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x05AC, 0x024F), 1);
  ExpectOpen({&upper, &other, &defaultPair}, {0, 0, 1});
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x05AC, 0x0250), 0);
}

TEST_F(Search, TwoMatchingDevicesTheFirstListedIsTaken) {
  // Listed in byte order of their names, not in the order they appeared.
  devsim::Device& second = Add("kbd-b");
  devsim::Device& first = Add("kbd-a");
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
  ExpectOpen({&first, &second}, {1, 0});
}

// IAP_PORT confines every search to one location; other devices are not
// even opened. Unset or empty, nothing changes.
TEST_F(Search, PortRestrictionConfinesEverySearchToThatLocation) {
  devsim::DeviceConfig a = Config("kbd-a");
  a.port = "1-2.1";
  devsim::DeviceConfig b = Config("kbd-b");
  b.port = "1-2.2";
  devsim::Device& first = Add(a);
  devsim::Device& second = Add(b);
  devsim::Device& unnamed = Add("kbd-c");  // no port attribute: its name is its port

  struct Case {
    const char* port;
    std::vector<int> open;
  };
  const Case cases[] = {
      {"1-2.2", {0, 1, 0}}, {"kbd-c", {0, 0, 1}}, {"", {1, 0, 0}}, {nullptr, {1, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port ? c.port : "(unset)");
    if (c.port) {
      ::setenv("IAP_PORT", c.port, 1);
    } else {
      ::unsetenv("IAP_PORT");
    }
    EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
    ExpectOpen({&first, &second, &unnamed}, c.open);
    EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 1);
    ExpectOpen({&first, &second, &unnamed}, c.open);
  }
  ::setenv("IAP_PORT", "9-9", 1);
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 0);
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 0);
  ::unsetenv("IAP_PORT");
  // Only the chosen device was ever asked anything.
  EXPECT_EQ(first.GetCounters().connections, 4);
  EXPECT_EQ(second.GetCounters().connections, 2);
  EXPECT_EQ(unnamed.GetCounters().connections, 2);
}

TEST_F(Search, SearchDevEnpMarkers) {
  std::vector<devsim::Device*> devices;
  for (int iface : {0, 1, 4, 7}) {
    devsim::DeviceConfig c = Config("if" + std::to_string(iface), 0x1000 + iface, 1);
    c.interfaceNumber = iface;
    devices.push_back(&Add(c));
  }
  struct Case {
    std::uint8_t argument;
    std::vector<int> open;  // if0, if1, if4, if7
  };
  const Case cases[] = {
      {0, {0, 1, 0, 0}},                       // "mi_01"
      {3, {0, 0, 1, 0}},                       // "mi_04", as SearchDevDe
      {6, {0, 0, 0, 1}},                       // "mi_07"
      {7, {1, 0, 0, 0}},                       // no marker: the first interface that opens
      {200, {1, 0, 0, 0}}, {5, {0, 0, 0, 0}},  // "mi_06": none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.argument));
    const bool none = c.open == std::vector<int>(4, 0);
    EXPECT_EQ(McuProgramIAP_SearchDevEnp(c.argument), none ? 0 : 1);
    ExpectOpen({devices[0], devices[1], devices[2], devices[3]}, c.open);
  }
}

TEST_F(Search, UnopenableAndMalformedInterfacesAreSkipped) {
  // A socket file nobody listens on, and attributes that are not JSON or
  // lack the identifiers.
  WriteFile("a-dead.sock", "");
  WriteFile("a-dead.json", R"({"vendor_id": 4660, "product_id": 22136, "interface": 4})");
  WriteFile("b-broken.sock", "");
  WriteFile("b-broken.json", "{ not json");
  WriteFile("c-noids.sock", "");
  WriteFile("c-noids.json", R"({"vendor_id": 4660, "interface": 4})");
  devsim::Device& good = Add("d-good");
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
  ExpectOpen({&good}, {1});
}

TEST_F(Search, UnreadableCapabilitiesEndTheSearchWithTheCandidateOpen) {
  devsim::DeviceConfig blind = Config("a-blind");
  blind.capsReadable = false;
  devsim::Device& first = Add(blind);
  devsim::Device& second = Add("b-fine");
  EXPECT_EQ(McuProgramIAP_SearchDevDe(), 0);
  ExpectOpen({&first, &second}, {1, 0});
  // Still the link: commands reach it, and CloseDevice closes it, once.
  EXPECT_EQ(McuProgramIAP_Restart(), 1);
  McuProgramIAP_CloseDevice();
  McuProgramIAP_CloseDevice();
  ExpectOpen({&first}, {0});
  EXPECT_EQ(McuProgramIAP_Restart(), 0);
}

// A link opened for blocking transfers still gives up on a silent device.
TEST_F(Search, BlockingLinkIsBoundedToo) {
  devsim::Device& device = Add("kbd");
  ASSERT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
  device.Silence(devsim::kCmdEnd);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(McuProgramIAP_End(), 0);
  double took = MsBetween(started, std::chrono::steady_clock::now());
  EXPECT_GE(took, 4500.0);
  EXPECT_LE(took, 9000.0);
}

// Chip-type search.

TEST_F(Search, ChipTypeSkipsOtherReportLengthsWithoutSending) {
  devsim::DeviceConfig narrow = Config("a-narrow");
  narrow.inputReportLength = 33;
  devsim::SetChipType(narrow, 0x20);
  devsim::Device& skipped = Add(narrow);
  devsim::DeviceConfig good = Config("b-good");
  devsim::SetChipType(good, 0x20);
  devsim::Device& taken = Add(good);
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x20, 0x1234, 0x5678), 1);
  EXPECT_EQ(skipped.GetCounters().frames, 0);
  ExpectOpen({&skipped, &taken}, {0, 1});
  // The identification and the device information with selector 1 were asked.
  auto frames = Frames(taken);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][1], 0x5A);
  EXPECT_EQ(frames[0][2], 7);
  EXPECT_EQ(frames[1][1], 0x84);
  EXPECT_EQ(frames[1][3], 1);
}

TEST_F(Search, ChipTypeComparesTheWholeByteAndSkipsIdentificationZero) {
  devsim::DeviceConfig mute = Config("a-mute");
  mute.identValue = 0;
  devsim::SetChipType(mute, 0x20);
  devsim::Device& zero = Add(mute);
  devsim::DeviceConfig cousin = Config("b-cousin");
  devsim::SetChipType(cousin, 0x21);
  devsim::Device& near = Add(cousin);
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x20, 0x1234, 0x5678), 0);
  // The mute device was asked to identify and nothing more.
  EXPECT_EQ(zero.GetCounters().frames, 1);
  EXPECT_EQ(near.GetCounters().frames, 2);
  ExpectOpen({&zero, &near}, {0, 0});
}

TEST_F(Search, ChipTypePicksTheMatchingOneOfTwoWhateverTheOrder) {
  devsim::DeviceConfig a = Config("a");
  devsim::SetChipType(a, 0x21);
  devsim::DeviceConfig b = Config("b");
  devsim::SetChipType(b, 0x20);
  devsim::Device& devA = Add(a);
  devsim::Device& devB = Add(b);
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x20, 0x1234, 0x5678), 1);
  ExpectOpen({&devA, &devB}, {0, 1});
  EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x21, 0x1234, 0x5678), 1);
  ExpectOpen({&devA, &devB}, {1, 0});
  // The chip-type link is time-limited: a silent device fails in about 2 s.
  devA.Silence(devsim::kCmdEnd);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(McuProgramIAP_End(), 0);
  double took = MsBetween(started, std::chrono::steady_clock::now());
  EXPECT_GE(took, 1800.0);
  EXPECT_LE(took, 4000.0);
}

// A device that is there but does not answer what it is is told apart from
// one that is not there, and from one that answers as another device.
TEST_F(Search, ChipTypeTellsASilentDeviceFromNone) {
  struct Row {
    const char* name;
    int silent;        // a command the device never answers; -1 none
    bool answersZero;  // identifies with value 0: answers, but not as ours
    int outcome;
    int unanswered;
  };
  const Row rows[] = {
      {"silent-info", devsim::kCmdGetDevInfo, false, IAPEXT_SEARCH_NOT_ANSWERING, 0x84},
      {"silent-ident", devsim::kCmdIdentify, false, IAPEXT_SEARCH_NOT_ANSWERING, 0x5A},
      {"mute", -1, true, IAPEXT_SEARCH_NONE, 0},
      {"fine", -1, false, IAPEXT_SEARCH_FOUND, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    devsim::DeviceConfig config = Config(row.name);
    devsim::SetChipType(config, 0x20);
    if (row.answersZero) config.identValue = 0;
    devsim::Device& device = Add(config);
    if (row.silent >= 0) device.Silence(static_cast<std::uint8_t>(row.silent));
    EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x20, 0x1234, 0x5678),
              row.outcome == IAPEXT_SEARCH_FOUND);
    EXPECT_EQ(IapExt_LastSearchOutcome(), row.outcome);
    EXPECT_EQ(IapExt_LastSearchUnanswered(), row.unanswered);
    McuProgramIAP_CloseDevice();
    device.Unplug();
  }
}

// Product-string search.

TEST_F(Search, ProductStringFoundWithIdentifiers) {
  devsim::Device& nameless = Add("a-nameless", 0x1111, 0x2222);
  devsim::DeviceConfig named = Config("b-named", 0x3333, 0x4444);
  named.product = "KEZ 键盘 Dongle";
  devsim::Device& found = Add(named);
  char name[64];
  std::uint16_t vid = 0, pid = 0;
  EXPECT_EQ(McuProgramIAP_SearchDevDeGet(name, sizeof name, &vid, &pid), 1);
  EXPECT_STREQ(name, "KEZ 键盘 Dongle");
  EXPECT_EQ(vid, 0x3333);
  EXPECT_EQ(pid, 0x4444);
  ExpectOpen({&nameless, &found}, {0, 1});
}

TEST_F(Search, ProductStringCutToCapacityOnACharacterBoundary) {
  devsim::DeviceConfig named = Config("named");
  named.product = "ab键盘";  // 2 + 3 + 3 bytes
  Add(named);
  struct Case {
    std::uint32_t capacity;
    std::string expected;
  };
  const Case cases[] = {{1, ""}, {3, "ab"}, {5, "ab"}, {6, "ab键"}, {8, "ab键"}, {9, "ab键盘"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::array<char, 16> buffer;
    buffer.fill('\xCC');
    std::uint16_t vid = 0, pid = 0;
    ASSERT_EQ(McuProgramIAP_SearchDevDeGet(buffer.data(), c.capacity, &vid, &pid), 1);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    for (std::size_t i = c.capacity; i < buffer.size(); ++i)
      EXPECT_EQ(buffer[i], '\xCC') << "byte " << i;
  }
}

TEST_F(Search, NoReadableProductStringLeavesOutputsUntouched) {
  Add("nameless");
  devsim::DeviceConfig wrongInterface = Config("other-iface");
  wrongInterface.product = "Keyboard";
  wrongInterface.interfaceNumber = 1;
  Add(wrongInterface);
  devsim::DeviceConfig named = Config("z-named");
  named.product = "Dongle";
  devsim::Device& withName = Add(named);

  char name[8] = "canary";
  std::uint16_t vid = 0xBEEF, pid = 0xCAFE;
  // No room for even the terminating zero, or nowhere to put the identifiers.
  EXPECT_EQ(McuProgramIAP_SearchDevDeGet(name, 0, &vid, &pid), 0);
  EXPECT_EQ(McuProgramIAP_SearchDevDeGet(nullptr, 8, &vid, &pid), 0);
  EXPECT_EQ(McuProgramIAP_SearchDevDeGet(name, 8, nullptr, &pid), 0);
  withName.Unplug();
  EXPECT_EQ(McuProgramIAP_SearchDevDeGet(name, sizeof name, &vid, &pid), 0);
  EXPECT_STREQ(name, "canary");
  EXPECT_EQ(vid, 0xBEEF);
  EXPECT_EQ(pid, 0xCAFE);
}

// IAP_VHID_DIR set to something that is no usable directory: no devices at
// all, and the search says why. Never the machine's real devices instead.
TEST_F(Search, AVirtualBusThatIsNoDirectoryHasNoDevices) {
  Add("kbd");
  WriteFile("a-file", "x");
  const std::string values[] = {(dir_ / "missing").string(), (dir_ / "a-file").string(),
                                dir_.string() + "-typo"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ::setenv("IAP_VHID_DIR", value.c_str(), 1);
    EXPECT_EQ(McuProgramIAP_SearchDevEnp(9), 0);
    EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_NO_BUS);
    EXPECT_EQ(McuProgramIAP_SearchDevChipType(0x25, 0x1234, 0x5678), 0);
    EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_NO_BUS);
  }
  ::setenv("IAP_VHID_DIR", dir_.c_str(), 1);
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_FOUND);
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x9999), 0);
  EXPECT_EQ(IapExt_LastSearchOutcome(), IAPEXT_SEARCH_NONE);
}

// An attribute file that is a FIFO is no interface, and the search does not
// wait for a writer that never comes.
TEST_F(Search, AFifoForAttributesIsPassedOver) {
  ASSERT_EQ(::mkfifo((dir_ / "a-fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ / "kbd.sock").c_str(), (dir_ / "a-fifo.sock").c_str()), 0);
  devsim::Device& device = Add("kbd");
  EXPECT_EQ(McuProgramIAP_SearchDevEx(0x1234, 0x5678), 1);
  ExpectOpen({&device}, {1});
}

}  // namespace
}  // namespace iaptest
