// The Windows HID backend's logic over a scripted Win32 table: enumeration in
// the system's order, opening and the exclusive claim, capabilities, the
// overlapped transfers with their cancel-and-wait, the product string and the
// location through the hub, and the notice source.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>

#include "fake_win32.h"
#include "windows/windows_backend.h"

namespace iap::win {
namespace {

using testing::FakeHid;
using testing::FakeHub;
using testing::FakeTransfer;
using testing::FakeWin32;
using testing::LanguageList;
using testing::StringDescriptor;
using Kind = FakeTransfer::Kind;

// The vid and pid in this path match the attributes SetUp gives to hids[1].
constexpr char kKeyboard[] =
    R"(\\?\hid#vid_05ac&pid_024f&mi_04#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr char kMouse[] =
    R"(\\?\hid#vid_046d&pid_c077#6&2f00&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr char kDongle[] =
    R"(\\?\hid#vid_05ac&pid_0250&mi_04#7&99&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

FakeHid Hid(const char* path, DEVINST node) {
  FakeHid hid;
  hid.path = path;
  hid.node = node;
  return hid;
}

FakeHub Hub(const char* path, DEVINST node) {
  FakeHub hub;
  hub.path = path;
  hub.node = node;
  return hub;
}

// Leaves the reply empty; TransferTest adds one to its own copy of the script.
FakeTransfer Transfer(Kind kind, DWORD error = 0) {
  FakeTransfer transfer;
  transfer.kind = kind;
  transfer.error = error;
  return transfer;
}

// Gives each test three interfaces and a backend over the fake table. Test-local devices, sets and
// holds are gone before TearDown runs, so whatever is still open there was leaked by the backend.
class WindowsBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests rely on these positions: 0 is the mouse, 1 the keyboard, 2 the dongle. The node
    // numbers 20, 10, 30 are out of order, so a listing sorted by node would be noticed.
    api_.hids = {Hid(kMouse, 20), Hid(kKeyboard, 10), Hid(kDongle, 30)};
    api_.hids[1].vid = 0x05AC;
    api_.hids[1].pid = 0x024F;
    backend_ = CreateBackend(api_);
  }

  // Everything released and nothing misused.
  void TearDown() override {
    // The backend goes first, so that anything it keeps for itself is released before the handles
    // are counted.
    backend_.reset();
    EXPECT_EQ(api_.OpenHandles(), 0u);
    EXPECT_EQ(api_.Outstanding(), 0u);
    EXPECT_EQ(api_.preparsedOutstanding, 0);
    EXPECT_TRUE(api_.violations.empty()) << ::testing::PrintToString(api_.violations);
  }

  FakeWin32 api_;
  std::unique_ptr<HidBackend> backend_;
};

// ---- enumeration ----------------------------------------------------------

TEST_F(WindowsBackendTest, ListsInterfacesInTheSystemsOrder) {
  auto set = backend_->Enumerate();
  ASSERT_NE(set, nullptr);
  const char* expected[] = {kMouse, kKeyboard, kDongle};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(set->Interface(i), HidInterfaceSet::Step::Ok);
    EXPECT_EQ(set->Path(i), std::optional<std::string>(expected[i]));
  }
  // Index 3 is one past the last entry; ERROR_NO_MORE_ITEMS has to come out as NoMore and not as
  // Error.
  EXPECT_EQ(set->Interface(3), HidInterfaceSet::Step::NoMore);
}

TEST_F(WindowsBackendTest, EnumerationFailuresAreToldApart) {
  // Without a device information set there is nothing to walk, so Enumerate itself gives null.
  api_.classDevsFail = true;
  EXPECT_EQ(backend_->Enumerate(), nullptr);
  api_.classDevsFail = false;

  // Two separate faults: index 1 fails in the enumerator, while index 2 enumerates well and fails
  // only when its path is fetched.
  api_.enumeratorErrorAt = 1;
  api_.hids[2].detailFails = true;
  auto set = backend_->Enumerate();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Interface(1), HidInterfaceSet::Step::Error);
  EXPECT_EQ(set->Interface(2), HidInterfaceSet::Step::Ok);  // the next index is still there
  EXPECT_EQ(set->Path(2), std::nullopt);                    // the system cannot deliver its path
}

// ---- opening and the claim ------------------------------------------------

TEST_F(WindowsBackendTest, OpensUnsharedOverlappedReadWriteInBothModes) {
  for (const OpenMode mode : {OpenMode::Async, OpenMode::Blocking}) {
    // Each mode is judged by its own single open. The device from Open is a temporary and is
    // closed at the end of its statement.
    api_.opens.clear();
    ASSERT_NE(backend_->Open(kKeyboard, mode), nullptr);
    // With nobody else on the interface the first attempt succeeds, so no second, shared one may
    // follow.
    ASSERT_EQ(api_.opens.size(), 1u);
    const auto& open = api_.opens[0];
    EXPECT_EQ(open.name, kKeyboard);
    EXPECT_EQ(open.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(open.share, 0u);  // no second writer gets in while it is open here
    EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(open.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
  }
}

TEST_F(WindowsBackendTest, AnInterfaceThatCannotBeOpenedGivesNoDevice) {
  api_.hids[0].openError = ERROR_ACCESS_DENIED;  // a mouse the system keeps to itself
  using Failure = HidBackend::OpenFailure;
  Failure why = Failure::None;
  EXPECT_EQ(backend_->OpenExplained(kMouse, OpenMode::Async, why), nullptr);
  EXPECT_EQ(why, Failure::NoPermission);
  // A path the table does not know fails with ERROR_FILE_NOT_FOUND, which has no reason of its own
  // and reads as Other.
  EXPECT_EQ(backend_->OpenExplained("\\\\?\\hid#gone", OpenMode::Async, why), nullptr);
  EXPECT_EQ(why, Failure::Other);
}

// Another handle on the interface: one that shares it (a system component)
// leaves a shared opening, where the claim decides who sends; one that does
// not (another program's link) makes it in use.
TEST_F(WindowsBackendTest, AnInterfaceOpenElsewhereIsOpenedSharedOrInUse) {
  using Failure = HidBackend::OpenFailure;
  constexpr DWORD kBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Row {
    std::optional<DWORD> elsewhere;
    bool opened;
    Failure why;
    std::vector<DWORD> shares;  // of every attempt, in order
  };
  // The unshared attempt comes first in every row. When another handle exists it is refused with
  // ERROR_SHARING_VIOLATION and a shared attempt follows. That one succeeds only if the other
  // handle shares both reading and writing; FILE_SHARE_READ alone does not cover a read-write
  // open, so the interface is in use.
  const Row rows[] = {
      {std::nullopt, true, Failure::None, {0}},
      {kBoth, true, Failure::None, {0, kBoth}},
      {DWORD{FILE_SHARE_READ}, false, Failure::InUse, {0, kBoth}},
      {DWORD{0}, false, Failure::InUse, {0, kBoth}},
  };
  for (const Row& row : rows) {
    // Names the failing row by its sharing flags; -1 stands for no other handle.
    SCOPED_TRACE(row.elsewhere ? static_cast<int>(*row.elsewhere) : -1);
    api_.hids[1].openElsewhereSharing = row.elsewhere;
    api_.opens.clear();
    // Starts at a value no row expects, so a call that leaves it unwritten fails the test, on
    // success too.
    Failure why = Failure::Other;
    auto device = backend_->OpenExplained(kKeyboard, OpenMode::Async, why);
    EXPECT_EQ(device != nullptr, row.opened);
    EXPECT_EQ(why, row.why);
    std::vector<DWORD> shares;
    for (const auto& open : api_.opens) shares.push_back(open.share);
    EXPECT_EQ(shares, row.shares);
  }
}

using Claim = HidDevice::Claim;

// The holder starts at -1 so that the check proves the call wrote 0.
Claim ClaimOf(HidDevice& device) {
  long holder = -1;
  const Claim claim = device.ClaimExclusive(holder);
  EXPECT_EQ(holder, 0);  // a named object does not tell who keeps it
  return claim;
}

TEST_F(WindowsBackendTest, AClaimHeldElsewhereIsReportedAsHeld) {
  api_.mutexesOfOtherPrograms.insert(ClaimName(kKeyboard));
  // Creating this mutex fails with ERROR_ACCESS_DENIED. That proves the name exists, so the claim
  // must read Held and not Unavailable.
  api_.mutexesOfOtherUsers.insert(ClaimName(kDongle));  // exists, but may not even be opened
  auto keyboard = backend_->Open(kKeyboard, OpenMode::Async);
  auto dongle = backend_->Open(kDongle, OpenMode::Async);
  auto mouse = backend_->Open(kMouse, OpenMode::Async);
  ASSERT_TRUE(keyboard && dongle && mouse);
  EXPECT_EQ(ClaimOf(*keyboard), Claim::Held);
  EXPECT_EQ(ClaimOf(*dongle), Claim::Held);
  EXPECT_EQ(ClaimOf(*mouse), Claim::Taken);
  // Creating the mutex again would report ERROR_ALREADY_EXISTS because of the device's own handle,
  // so the device has to remember that it holds the claim.
  EXPECT_EQ(ClaimOf(*mouse), Claim::Taken);  // claiming again keeps the one claim
}

// Follows one claim from the first device to the second. The second can open at all because the
// fake refuses sharing only for handles scripted as being elsewhere.
TEST_F(WindowsBackendTest, TheClaimLastsAsLongAsTheOpenDevice) {
  auto first = backend_->Open(kKeyboard, OpenMode::Async);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ClaimOf(*first), Claim::Taken);
  // The same path in another spelling of its case is the same interface.
  std::string upper = kKeyboard;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ClaimName(upper), ClaimName(kKeyboard));
  auto second = backend_->Open(kKeyboard, OpenMode::Async);
  ASSERT_NE(second, nullptr);
  // A failed claim must close the handle CreateMutexA gave it. If it kept that handle, the name
  // would outlive the first device and the claim two lines below would still read Held.
  EXPECT_EQ(ClaimOf(*second), Claim::Held);
  first.reset();
  EXPECT_EQ(ClaimOf(*second), Claim::Taken);
  // rfind with position 0 finds the text only at the very start, so this is a check for a prefix.
  EXPECT_EQ(ClaimName(kKeyboard).rfind(ClaimNamePrefix() + "KEZ_IAP_", 0), 0u);
  EXPECT_NE(ClaimName(kKeyboard), ClaimName(kDongle));
}

// The hold on a port: a named object of its own, made only by the holder; a
// look opens only what exists.
TEST_F(WindowsBackendTest, APortIsHeldByANamedObjectWhileTheHoldLasts) {
  // Takes a hold and returns it, so the caller decides how long it lasts; a result that is not
  // stored is given back at the end of the statement.
  auto Hold = [&](const std::string& port, Claim expected) {
    Claim outcome = Claim::Unavailable;
    long holder = -1;
    auto hold = backend_->HoldPort(port, outcome, holder);
    EXPECT_EQ(outcome, expected) << port;
    // A hold object comes back exactly when the port was taken; every other outcome gives null.
    EXPECT_EQ(hold != nullptr, expected == Claim::Taken) << port;
    EXPECT_EQ(holder, 0);
    return hold;
  };
  // Looks without taking: Taken here means that nobody holds the port and it could be taken.
  auto Probe = [&](const std::string& port) {
    long holder = -1;
    const Claim claim = backend_->ProbePort(port, holder);
    EXPECT_EQ(holder, 0);
    return claim;
  };
  const std::string port = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";
  EXPECT_EQ(Probe(port), Claim::Taken);
  // Had the look created the mutex, two programs looking at the same moment could each see the
  // other as the holder.
  EXPECT_EQ(api_.OpenHandles(), 0u);  // the look made nothing
  {
    auto hold = Hold(port, Claim::Taken);
    // The refused attempt must leave no handle behind, or the port would still read Held after
    // this block.
    Hold(port, Claim::Held);
    EXPECT_EQ(Probe(port), Claim::Held);
    EXPECT_EQ(Probe("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)"), Claim::Taken);
  }
  // The hold is a temporary that ends with this statement, so the Held answers below come from the
  // other programs' names alone.
  Hold(port, Claim::Taken);  // given back with the hold
  api_.mutexesOfOtherPrograms.insert(PortHoldName(port));
  api_.mutexesOfOtherUsers.insert(PortHoldName("1-2"));  // exists, but may not even be opened
  for (const std::string& held : {port, std::string("1-2")}) {
    Hold(held, Claim::Held);
    EXPECT_EQ(Probe(held), Claim::Held);
  }
  // The extra PORT_ part keeps port names apart from interface claims, even for the same text, as
  // the last check shows.
  EXPECT_EQ(PortHoldName(port).rfind(ClaimNamePrefix() + "KEZ_IAP_PORT_", 0), 0u);
  EXPECT_NE(PortHoldName(port), PortHoldName("1-2"));
  EXPECT_NE(PortHoldName(port), ClaimName(port));
}

// ---- attributes and capabilities ------------------------------------------

TEST_F(WindowsBackendTest, IdentifiersAndReportLengths) {
  struct Case {
    bool attributesFail, preparsedFails, capsFail;
    USHORT input, output;
    bool attributesOk, capsOk;
  };
  // One good row, one with unequal lengths (65 in, 33 out) to catch swapped values, then one row
  // for each of the three calls that can fail. Failing attributes must not spoil the capabilities,
  // nor the other way round.
  const Case cases[] = {
      {false, false, false, 65, 65, true, true}, {false, false, false, 65, 33, true, true},
      {true, false, false, 65, 65, false, true}, {false, true, false, 65, 65, true, false},
      {false, false, true, 65, 65, true, false},
  };
  for (const Case& c : cases) {
    FakeHid& hid = api_.hids[1];
    hid.attributesFail = c.attributesFail;
    hid.preparsedFails = c.preparsedFails;
    hid.capsFail = c.capsFail;
    hid.inputLength = c.input;
    hid.outputLength = c.output;
    // Opened anew in each round, after the script is set, so that nothing is carried over from the
    // row before.
    auto device = backend_->Open(kKeyboard, OpenMode::Async);
    ASSERT_NE(device, nullptr);
    std::uint16_t vid = 0, pid = 0;
    ASSERT_EQ(device->GetAttributes(vid, pid), c.attributesOk);
    if (c.attributesOk) {
      EXPECT_EQ(vid, 0x05AC);
      EXPECT_EQ(pid, 0x024F);
    }
    std::uint32_t input = 0, output = 0;
    // The row where only HidP_GetCaps fails also checks the release: the preparsed data is already
    // fetched by then, and TearDown expects none outstanding.
    ASSERT_EQ(device->GetCaps(input, output), c.capsOk);
    if (c.capsOk) {
      EXPECT_EQ(input, c.input);
      EXPECT_EQ(output, c.output);
    }
  }
}

// ---- transfers -------------------------------------------------------------

struct TransferCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  bool write;
  FakeTransfer script;
  IoStatus expected;
  bool cancelledAndAwaited;  // CancelIo, then GetOverlappedResult(wait) before the event goes
};

// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferTest : public WindowsBackendTest,
                     public ::testing::WithParamInterface<TransferCase> {};

// Runs one scripted transfer on the keyboard, then checks the status, the data and the order of
// the system calls. The main rule is that Write or Read may return only when the system no longer
// uses the buffer, the event or the request record, even after a timeout or a failed wait.
TEST_P(TransferTest, EndsWithNothingUnderWay) {
  const TransferCase& c = GetParam();
  // Differs from the zeroed buffer in every byte, so a reply that was not delivered or only partly
  // delivered is noticed.
  const std::vector<std::uint8_t> reply(65, 0x5A);
  // The parameter is const and shared, so the reply goes into a copy.
  FakeTransfer script = c.script;
  script.reply = reply;
  api_.hids[1].transfers.push_back(script);
  auto device = backend_->Open(kKeyboard, OpenMode::Async);
  ASSERT_NE(device, nullptr);

  std::vector<std::uint8_t> buffer(65, 0);
  std::size_t received = 0;
  const IoStatus status = c.write ? device->Write(buffer.data(), buffer.size(), 500)
                                  : device->Read(buffer.data(), buffer.size(), 500, received);
  EXPECT_EQ(status, c.expected);
  // A read tells how much of the buffer the report filled: all of it, or nothing.
  if (!c.write) EXPECT_EQ(received, status == IoStatus::Ok ? buffer.size() : 0u);
  // The call is over: no request may still write into the buffer.
  EXPECT_EQ(api_.Outstanding(), 0u);
  // Holds on every path, including transfers that end at once and never wait on their event.
  EXPECT_EQ(api_.CountCalls("CreateEvent"), api_.CountCalls("CloseEvent"));
  if (!c.write && status == IoStatus::Ok) {
    EXPECT_EQ(buffer, reply);
  }
  // Transfers that are done or refused at once record no wait, and for them the loop has nothing
  // to check.
  for (const DWORD wait : api_.waits) EXPECT_EQ(wait, 500u);

  const auto& calls = api_.calls;
  const auto cancel = std::find(calls.begin(), calls.end(), "CancelIo");
  const auto awaited = std::find(calls.begin(), calls.end(), "GetOverlappedResult(wait)");
  const auto closed = std::find(calls.begin(), calls.end(), "CloseEvent");
  if (c.cancelledAndAwaited) {
    ASSERT_NE(cancel, calls.end());
    ASSERT_NE(awaited, calls.end());
    // The result has to be awaited after the cancel, and the event may go only after that: until
    // then the system can still signal it and write into the buffer.
    EXPECT_LT(cancel, awaited);
    EXPECT_LT(awaited, closed);
  } else {
    // A transfer that ended by itself needs no blocking call; its result is either immediate or
    // collected without waiting.
    EXPECT_EQ(awaited, calls.end());
  }
}

// In ReadReplyRacesTheCancel the wait times out, CancelIo is called, and the awaited result then
// turns out to be a full report. It must be returned as Ok, since the device has sent it and will
// not send it again. ReadWaitBreaks needs the same cancel and wait as a timeout, but keeps its own
// status.
const TransferCase kTransferCases[] = {
    {"WriteDoneAtOnce", true, Transfer(Kind::DoneAtOnce), IoStatus::Ok, false},
    {"WriteDoneInTime", true, Transfer(Kind::DoneInTime), IoStatus::Ok, false},
    {"WriteNotTaken", true, Transfer(Kind::Silent), IoStatus::Timeout, true},
    {"WriteUnplugged", true, Transfer(Kind::RefusedAtOnce, ERROR_DEVICE_NOT_CONNECTED),
     IoStatus::Failed, false},
    {"ReadDoneAtOnce", false, Transfer(Kind::DoneAtOnce), IoStatus::Ok, false},
    {"ReadDoneInTime", false, Transfer(Kind::DoneInTime), IoStatus::Ok, false},
    {"ReadSilent", false, Transfer(Kind::Silent), IoStatus::Timeout, true},
    {"ReadReplyRacesTheCancel", false, Transfer(Kind::DoneOnCancel), IoStatus::Ok, true},
    {"ReadWaitBreaks", false, Transfer(Kind::WaitBreaks), IoStatus::WaitFailed, true},
    {"ReadUnplugged", false, Transfer(Kind::RefusedAtOnce, ERROR_DEVICE_NOT_CONNECTED),
     IoStatus::Failed, false},
    {"ReadGenFailure", false, Transfer(Kind::RefusedAtOnce, ERROR_GEN_FAILURE), IoStatus::Failed,
     false},
    {"ReadDeviceVanishesUnderWay", false, Transfer(Kind::FailsInTime, ERROR_DEVICE_NOT_CONNECTED),
     IoStatus::Failed, false},
};

// Names each test after its case instead of by a number, so that one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, TransferTest, ::testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsBackendTest, ATransferWithoutAnEventSendsNothing) {
  auto device = backend_->Open(kKeyboard, OpenMode::Async);
  ASSERT_NE(device, nullptr);
  // Set only after the device is open, so just the transfers are affected.
  api_.eventsFail = true;
  std::uint8_t report[65] = {};
  EXPECT_EQ(device->Write(report, sizeof(report), 500), IoStatus::Failed);
  std::size_t received = 0;
  EXPECT_EQ(device->Read(report, sizeof(report), 500, received), IoStatus::Failed);
  // Without an event a pending transfer could not be waited for, so the check has to come before
  // the request is issued.
  EXPECT_EQ(api_.CountCalls("WriteFile") + api_.CountCalls("ReadFile"), 0u);
}

TEST_F(WindowsBackendTest, WritesTheWholeReportAndUsesTheGivenBudget) {
  // The first write hangs and is cancelled; the second must work on the same device as if nothing
  // had happened.
  api_.hids[1].transfers = {Transfer(Kind::Silent), Transfer(Kind::DoneAtOnce)};
  auto device = backend_->Open(kKeyboard, OpenMode::Blocking);
  ASSERT_NE(device, nullptr);
  std::vector<std::uint8_t> report(65);
  // Bytes 0 to 64 are all different, so a shifted or shortened report would not compare equal.
  for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(device->Write(report.data(), report.size(), 5000), IoStatus::Timeout);
  // One wait with the caller's own budget; 5000 here and 500 in the other tests rule out a fixed
  // value.
  EXPECT_EQ(api_.waits, std::vector<DWORD>{5000});
  // The next transfer starts with nothing outstanding.
  EXPECT_EQ(device->Write(report.data(), report.size(), 5000), IoStatus::Ok);
  // The timed-out write is recorded as well, so the second entry is the one that went through.
  ASSERT_EQ(api_.hids[1].written.size(), 2u);
  EXPECT_EQ(api_.hids[1].written[1], report);
}

// ---- product string and location ------------------------------------------

// HID interface 10 -> USB interface 11 -> USB device 12 on port 12 of hub 13.
class HubLookupTest : public WindowsBackendTest {
 protected:
  // Builds the device tree and two hubs. The base SetUp has to run first because it creates the
  // interfaces and the backend.
  void SetUp() override {
    WindowsBackendTest::SetUp();
    api_.parents = {{10, 11}, {11, 12}, {12, 13}, {13, 1}};
    // The number is decimal: 0012 is port 12, the key used in hub.ports below.
    api_.locationInformation[12] = "Port_#0012.Hub_#0003";
    // The root hub is listed first and has no ports, so a lookup that takes the first hub instead
    // of the one at node 13 finds nothing.
    FakeHub other = Hub(R"(\\?\usb#root_hub30#4&1&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8})", 1);
    FakeHub hub =
        Hub(R"(\\?\usb#vid_2109&pid_2813#5&2&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8})", 13);
    // Manufacturer, product and serial number use the string indexes 1, 2 and 3.
    hub.ports[12] = {1, 2, 3};
    // The order matters: 0x0804 comes first, so its strings win over those of 0x0409.
    hub.strings[{12, 0, 0}] = LanguageList({0x0804, 0x0409});
    hub.strings[{12, 1, 0x0804}] = StringDescriptor(u"\u5382\u5546");
    hub.strings[{12, 1, 0x0409}] = StringDescriptor(u"Maker");
    hub.strings[{12, 2, 0x0804}] = StringDescriptor(u"\u952E\u76D8 K2");
    hub.strings[{12, 2, 0x0409}] = StringDescriptor(u"Keyboard K2");
    hub.strings[{12, 3, 0x0804}] = StringDescriptor(u"0001");
    hub.strings[{12, 3, 0x0409}] = StringDescriptor(u"0001");
    api_.hubs = {other, hub};
  }
  FakeHub& TheHub() { return api_.hubs[1]; }
};

// Follows the whole path from the HID node up to the hub and checks both the text and the exact
// requests on the way.
TEST_F(HubLookupTest, TakesTheProductStringInTheFirstLanguageOfTheDevice) {
  EXPECT_EQ(ProductStringLookup(api_, 10),
            std::optional<std::string>("\xE9\x94\xAE\xE7\x9B\x98 K2"));
  using R = std::tuple<std::uint8_t, std::uint16_t>;
  // The language list is read first, then each of the three strings in both languages: 1 + 3 * 2 =
  // 7 requests.
  const std::vector<R> expected = {R{0, 0},      R{1, 0x0804}, R{1, 0x0409}, R{2, 0x0804},
                                   R{2, 0x0409}, R{3, 0x0804}, R{3, 0x0409}};
  EXPECT_EQ(api_.descriptorRequests, expected);
  // The hub is the last thing opened, and it must be the parent hub and not the root hub.
  const auto& open = api_.opens.back();
  EXPECT_EQ(open.name, TheHub().path);
  EXPECT_EQ(open.access, static_cast<DWORD>(GENERIC_WRITE));
  EXPECT_EQ(open.share, static_cast<DWORD>(FILE_SHARE_WRITE));
}

TEST_F(HubLookupTest, ASharedStringIndexIsFetchedOnce) {
  // Manufacturer and product share string 2, and a serial number index of 0 means that there is
  // none. That leaves the language list and string 2 in two languages, 3 requests in all.
  TheHub().ports[12] = {2, 2, 0};
  EXPECT_EQ(ProductStringLookup(api_, 10),
            std::optional<std::string>("\xE9\x94\xAE\xE7\x9B\x98 K2"));
  EXPECT_EQ(api_.descriptorRequests.size(), 3u);
}

TEST_F(HubLookupTest, ReachedThroughTheInterfaceSet) {
  auto set = backend_->Enumerate();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->Interface(1), HidInterfaceSet::Step::Ok);
  EXPECT_EQ(set->ProductString(1), std::optional<std::string>("\xE9\x94\xAE\xE7\x9B\x98 K2"));
  EXPECT_EQ(set->ProductString(0), std::nullopt);  // node 20 has no parents here
}

// Spoils one link of the lookup at a time. Each case must give no string, and the hub and the
// device information set must still be closed.
TEST_F(HubLookupTest, EveryFailedStepMakesNoProductString) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas capture nothing.
    void (*spoil)(FakeWin32&);
  };
  const Case cases[] = {
      {"no parent", [](FakeWin32& api) { api.parents.erase(11); }},
      {"no location", [](FakeWin32& api) { api.locationInformation.clear(); }},
      {"no port in the location",
       [](FakeWin32& api) { api.locationInformation[12] = "Hub_#0003"; }},
      {"hub not listed", [](FakeWin32& api) { api.hubs.erase(api.hubs.begin() + 1); }},
      {"hub cannot be opened", [](FakeWin32& api) { api.hubs[1].openFails = true; }},
      {"no connection information", [](FakeWin32& api) { api.hubs[1].ports.clear(); }},
      {"no product string",
       [](FakeWin32& api) {
         // Index 0 means that the device has no product string, although the other two are
         // present.
         api.hubs[1].ports[12] = {1, 0, 3};
       }},
      {"no language list",
       [](FakeWin32& api) {
         api.hubs[1].strings.erase({12, 0, 0});
       }},
      {"product fetch fails in the first language",
       [](FakeWin32& api) {
         // The string in 0x0409 is still there, but the lookup must not fall back to it.
         api.hubs[1].strings.erase({12, 2, 0x0804});
       }},
      {"wrong descriptor type",
       [](FakeWin32& api) {
         // Byte 1 is the descriptor type; 3 would be a string.
         api.hubs[1].strings[{12, 2, 0x0804}][1] = 2;
       }},
      {"odd descriptor length",
       [](FakeWin32& api) {
         // The descriptor grows from 12 to 13 bytes and its length byte follows, so only the odd
         // length is wrong: half a UTF-16 unit is left over.
         auto& d = api.hubs[1].strings[{12, 2, 0x0804}];
         d.push_back(0);
         d[0] = static_cast<std::uint8_t>(d.size());
       }},
      {"length disagrees with the bytes",
       [](FakeWin32& api) {
         // The length byte now says 10 while 12 bytes arrive.
         api.hubs[1].strings[{12, 2, 0x0804}][0] -= 2;
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh table with a copy of the unspoiled tree, so that no fault reaches the
    // next case.
    FakeWin32 api;
    api.parents = api_.parents;
    api.locationInformation = api_.locationInformation;
    api.hubs = api_.hubs;
    c.spoil(api);
    EXPECT_EQ(ProductStringLookup(api, 10), std::nullopt) << c.name;
    EXPECT_EQ(api.OpenHandles(), 0u) << c.name;
    EXPECT_TRUE(api.violations.empty()) << c.name;
  }
}

// At most four digits are read, as decimal, ending early at anything else: "00123" gives 0012 and
// so 12, and "12ab" gives 12. Without the "Port_#" marker there is no number.
TEST(PortNumber, ReadsUpToFourDigitsAfterTheMarker) {
  EXPECT_EQ(PortNumberOf("Port_#0012.Hub_#0003"), 12u);
  EXPECT_EQ(PortNumberOf("Port_#0001"), 1u);
  EXPECT_EQ(PortNumberOf("Port_#12ab"), 12u);
  EXPECT_EQ(PortNumberOf("Port_#00123"), 12u);
  EXPECT_EQ(PortNumberOf("Hub_#0003"), std::nullopt);
}

TEST_F(HubLookupTest, LocationIsThePathOfPortsOrElseTheHubAndPort) {
  api_.locationPaths[12] = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(12)";
  // The location path of the USB device is used unchanged when there is one, although the hub and
  // port are known as well.
  EXPECT_EQ(PortOf(api_, 10), api_.locationPaths[12]);
  api_.locationPaths.clear();
  // Without a location path the name is put together from the device id of the hub, node 13, and
  // the port number without its leading zeros.
  api_.deviceIds[13] = R"(USB\VID_2109&PID_2813\5&2&0&3)";
  EXPECT_EQ(PortOf(api_, 10),
            std::optional<std::string>(R"(USB\VID_2109&PID_2813\5&2&0&3#Port_#12)"));
  api_.deviceIds.clear();
  // With neither source left there is no location, and no part of one is made up.
  EXPECT_EQ(PortOf(api_, 10), std::nullopt);
  api_.locationPaths[12] = "PCIROOT(0)#USB(1)";
  auto set = backend_->Enumerate();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Port(1), std::optional<std::string>("PCIROOT(0)#USB(1)"));
  // The HID interface of a device that is not composite sits right on it;
  // an interface of a composite device one level lower.
  api_.deviceIds[11] = R"(USB\VID_05AC&PID_024F\SN0001)";
  // The id given to node 11 has no MI_ part, so node 11 is the USB device itself and its own path
  // is the answer.
  api_.locationPaths[11] = "PCIROOT(0)#USB(2)";
  EXPECT_EQ(PortOf(api_, 10), std::optional<std::string>("PCIROOT(0)#USB(2)"));
  // With MI_04 in the id, node 11 is one interface of a composite device, so its parent, node 12,
  // names the port.
  api_.deviceIds[11] = R"(USB\VID_05AC&PID_024F&MI_04\7&11&0&0004)";
  EXPECT_EQ(PortOf(api_, 10), std::optional<std::string>("PCIROOT(0)#USB(1)"));
}

// ---- notices ---------------------------------------------------------------

// A broadcast as the system delivers it for an interface of a class.
struct Broadcast {
  DEV_BROADCAST_DEVICEINTERFACE_A header;
  // dbcc_name is declared with a single character; this is the room into which longer names run
  // on. The name and its zero have to fit.
  char rest[260];
};

Broadcast InterfaceBroadcast(const GUID& cls, const std::string& name) {
  Broadcast b{};
  b.header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  b.header.dbcc_classguid = cls;
  std::memcpy(b.header.dbcc_name, name.c_str(), name.size() + 1);
  // The size covers the fixed part up to the name, the name and its terminating zero, not the
  // whole of Broadcast.
  b.header.dbcc_size =
      static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + name.size() + 1);
  return b;
}

// Asks whether a read would find something, waiting at most the given time; 0 only looks. Winsock
// ignores the first argument of select, so 0 is fine there.
bool Readable(int fd, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(fd), &set);
  // Splits milliseconds into seconds and microseconds: 5000 becomes 5 s and 0 us.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &timeout) == 1;
}

// Sends device messages straight to the source's window and reads back what reaches its
// descriptor. Only the two messages about HID interfaces may arrive, in the order sent.
TEST(WindowsNotices, ArrivalAndRemovalOfHidInterfacesOnly) {
  FakeWin32 api;
  {
    // Lives in its own block so that the checks after it see what its destruction released.
    auto source = CreateNoticeSource(api);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(source->Fd(), 0);
    HWND window = NoticeWindowOf(*source);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(api.registrations.size(), 1u);
    EXPECT_EQ(api.registrations[0].recipient, window);
    EXPECT_EQ(api.registrations[0].deviceType, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_TRUE(IsEqualGUID(api.registrations[0].classGuid, testing::kFakeHidClass));
    EXPECT_EQ(api.registrations[0].flags, static_cast<DWORD>(DEVICE_NOTIFY_WINDOW_HANDLE));
    // Nothing has been sent yet, so the descriptor must not be readable; otherwise a caller would
    // wake up for nothing.
    EXPECT_FALSE(Readable(source->Fd(), 0));

    Broadcast arrival = InterfaceBroadcast(testing::kFakeHidClass, kKeyboard);
    Broadcast removal = InterfaceBroadcast(testing::kFakeHidClass, kDongle);
    Broadcast otherClass = InterfaceBroadcast(testing::kFakeHubClass, "\\\\?\\usb#hub");
    // Only the common header, with no class GUID or name behind it, so the window must look at the
    // device type before it reads further.
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};
    ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                   reinterpret_cast<LPARAM>(&otherClass));
    ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
    ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival));
    ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                   reinterpret_cast<LPARAM>(&removal));

    // SendMessageA returns only after the window has handled the message, so the notices are
    // already under way; the 5 seconds are just an upper bound.
    ASSERT_TRUE(Readable(source->Fd(), 5000));
    const auto notices = source->ReadNotices();
    // Five messages were sent. The hub arrival, the volume and the bare change of device nodes are
    // dropped.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, DeviceNotice::Kind::Arrival);
    EXPECT_EQ(notices[0].name, kKeyboard);
    EXPECT_EQ(notices[1].kind, DeviceNotice::Kind::Removal);
    EXPECT_EQ(notices[1].name, kDongle);
    // Reading takes all notices and clears the signal too; a descriptor left readable would make a
    // polling loop spin.
    EXPECT_FALSE(Readable(source->Fd(), 0));
    EXPECT_TRUE(source->ReadNotices().empty());
  }
  // The registration is undone exactly once, and its handle is released with it.
  EXPECT_EQ(api.unregistrations, 1);
  EXPECT_EQ(api.OpenHandles(), 0u);
}

TEST(WindowsNotices, NoSourceWithoutARegistration) {
  FakeWin32 api;
  api.registrationFails = true;
  EXPECT_EQ(CreateNoticeSource(api), nullptr);
  // The registration was tried once, so the null result comes from its failure and not from an
  // earlier step.
  EXPECT_EQ(api.registrations.size(), 1u);
}

}  // namespace
}  // namespace iap::win

// ---- the system's own table, as far as Wine carries it ---------------------

namespace iap::win {
namespace {

// Works with whatever devices the machine has, even none; the only demand is that each Ok index
// has a path and that the walk ends.
TEST(SystemTable, WalksThePresentHidInterfacesToTheirEnd) {
  auto backend = CreateWindowsNativeBackend();
  ASSERT_NE(backend, nullptr);
  auto set = backend->Enumerate();
  ASSERT_NE(set, nullptr);
  std::uint32_t index = 0;
  // The bound keeps the loop finite if the end is never reported. Steps that give Error are passed
  // over.
  for (; index < 1000; ++index) {
    const auto step = set->Interface(index);
    if (step == HidInterfaceSet::Step::NoMore) break;
    if (step == HidInterfaceSet::Step::Ok) {
      EXPECT_TRUE(set->Path(index).has_value()) << index;
    }
  }
  EXPECT_LT(index, 1000u);
}

// A plain file stands in for an interface path: the open and the claim are
// the system's own.
TEST(SystemTable, TheClaimIsANamedObjectAcrossHandles) {
  auto backend = CreateWindowsNativeBackend();
  EXPECT_EQ(backend->Open(R"(\\?\hid#vid_05ac&pid_024f&mi_04#absent)", OpenMode::Async), nullptr);
  char folder[MAX_PATH] = {};
  char file[MAX_PATH] = {};
  ASSERT_NE(::GetTempPathA(MAX_PATH, folder), 0u);
  // With 0 as the unique number the call also creates the file, so opening an existing file finds
  // it.
  ASSERT_NE(::GetTempFileNameA(folder, "kez", 0, file), 0u);
  {
    auto first = backend->Open(file, OpenMode::Async);
    ASSERT_TRUE(first);
    // Opened unshared: no second opening while the first lasts.
    HidBackend::OpenFailure why = HidBackend::OpenFailure::None;
    EXPECT_EQ(backend->OpenExplained(file, OpenMode::Blocking, why), nullptr);
    // Both the unshared and the shared attempt fail, since the first handle shares nothing.
    EXPECT_EQ(why, HidBackend::OpenFailure::InUse);
    long holder = -1;
    EXPECT_EQ(first->ClaimExclusive(holder), HidDevice::Claim::Taken);
    // Another program's claim: the same name made elsewhere.
    HANDLE other = ::OpenMutexA(SYNCHRONIZE, FALSE, ClaimName(file).c_str());
    EXPECT_NE(other, nullptr);
    // This handle has to go, or it would keep the mutex alive and the check for its release below
    // would fail.
    if (other != nullptr) ::CloseHandle(other);
  }
  // Made after the device is gone, this now plays the other program whose claim the third opening
  // meets.
  HANDLE other = ::CreateMutexA(nullptr, FALSE, ClaimName(file).c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(::GetLastError(),
            static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // released with the device
  auto third = backend->Open(file, OpenMode::Async);
  ASSERT_NE(third, nullptr);
  long holder = -1;
  EXPECT_EQ(third->ClaimExclusive(holder), HidDevice::Claim::Held);
  ::CloseHandle(other);
  // The device is closed before the file is deleted, because an open handle that does not share
  // deletion blocks it.
  third.reset();
  ::DeleteFileA(file);
}

// Another handle that shares the file (as a system component may keep an
// interface open) leaves a shared opening; the port hold is the system's
// named object.
TEST(SystemTable, ASharedHandleElsewhereLeavesASharedOpeningAndPortsAreHeld) {
  auto backend = CreateWindowsNativeBackend();
  char folder[MAX_PATH] = {};
  char file[MAX_PATH] = {};
  ASSERT_NE(::GetTempPathA(MAX_PATH, folder), 0u);
  ASSERT_NE(::GetTempFileNameA(folder, "kez", 0, file), 0u);
  // Shares both reading and writing, the one case in which the backend's second, shared attempt
  // can succeed.
  HANDLE elsewhere = ::CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(elsewhere, INVALID_HANDLE_VALUE);
  EXPECT_NE(backend->Open(file, OpenMode::Async), nullptr);
  ::CloseHandle(elsewhere);
  ::DeleteFileA(file);

  // The process id keeps test runs that go on at the same time from holding each other's port.
  const std::string port = "kez-test-port-" + std::to_string(::GetCurrentProcessId());
  HidDevice::Claim outcome = HidDevice::Claim::Unavailable;
  long holder = -1;
  {
    auto hold = backend->HoldPort(port, outcome, holder);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(outcome, HidDevice::Claim::Taken);
    // The look comes from the same process that has the hold: the named object decides, not who
    // asks.
    EXPECT_EQ(backend->ProbePort(port, holder), HidDevice::Claim::Held);
    HANDLE other = ::OpenMutexA(SYNCHRONIZE, FALSE, PortHoldName(port).c_str());
    EXPECT_NE(other, nullptr);
    // An open handle would keep the name alive beyond the hold and make the last check read Held.
    if (other != nullptr) ::CloseHandle(other);
  }
  // The hold ended with its block, and its name with it.
  EXPECT_EQ(backend->ProbePort(port, holder), HidDevice::Claim::Taken);
}

// The names another account could make first: the same names in the global
// namespace. They must not make a device or a port read "in use". The claims
// live in this user's private namespace; Wine has no private namespaces and
// gives the session's own (no other account's program runs in it there).
TEST(SystemTable, NamesSquattedInTheGlobalNamespaceBlockNoClaim) {
  const bool wine =
      ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  const std::string prefix = ClaimNamePrefix();
  if (wine) {
    EXPECT_TRUE(prefix == "KEZ_IAP\\" || prefix == "Local\\") << prefix;
  } else {
    EXPECT_EQ(prefix, "KEZ_IAP\\");
  }
  auto backend = CreateWindowsNativeBackend();
  char folder[MAX_PATH] = {};
  char file[MAX_PATH] = {};
  ASSERT_NE(::GetTempPathA(MAX_PATH, folder), 0u);
  ASSERT_NE(::GetTempFileNameA(folder, "kez", 0, file), 0u);
  const std::string port = "kez-squat-port-" + std::to_string(::GetCurrentProcessId());
  // Swaps the namespace in front of a name: "KEZ_IAP\KEZ_IAP_PORT_x" becomes
  // "Global\KEZ_IAP_PORT_x". It relies on both name functions starting with ClaimNamePrefix().
  const auto global = [&](const std::string& name) {
    return "Global\\" + name.substr(prefix.size());
  };
  // Both global names exist before the backend claims anything and stay until the end, so a claim
  // looked up in the global namespace would read Held.
  HANDLE squatClaim = ::CreateMutexA(nullptr, FALSE, global(ClaimName(file)).c_str());
  HANDLE squatPort = ::CreateMutexA(nullptr, FALSE, global(PortHoldName(port)).c_str());
  ASSERT_NE(squatClaim, nullptr);
  ASSERT_NE(squatPort, nullptr);
  {
    auto device = backend->Open(file, OpenMode::Async);
    ASSERT_NE(device, nullptr);
    long holder = -1;
    // Taken shows that the claim's name was new in its own namespace, although the same name
    // exists globally.
    EXPECT_EQ(device->ClaimExclusive(holder), HidDevice::Claim::Taken);
    HidDevice::Claim outcome = HidDevice::Claim::Unavailable;
    auto hold = backend->HoldPort(port, outcome, holder);
    EXPECT_NE(hold, nullptr);
    EXPECT_EQ(outcome, HidDevice::Claim::Taken);
  }
  ::CloseHandle(squatClaim);
  ::CloseHandle(squatPort);
  ::DeleteFileA(file);
}

// Uses the system's real registration and window. Nothing has been announced yet, so the first
// read is expected to be empty.
TEST(SystemTable, NoticeSourceComesUpAndGoes) {
  auto source = CreateWindowsNoticeSource();
  ASSERT_NE(source, nullptr);
  EXPECT_GE(source->Fd(), 0);
  EXPECT_NE(NoticeWindowOf(*source), nullptr);
  EXPECT_TRUE(source->ReadNotices().empty());
}

}  // namespace
}  // namespace iap::win
