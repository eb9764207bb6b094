// The device library against a device that answers anything: every reply is
// 65 bytes from the input (or its first 11 bytes, the only ones a judge
// looks at, with a filler behind), and every write and read attempt can also
// time out, fail its wait or be refused. The real C entry points and the
// real core run on a scripted HID backend; the commands' pauses go to a
// recorder instead of sleeping, so thousands of exchanges run per second.
//
// A small model of the protocol, written apart from the library, predicts
// each call from the events the device saw: the frames it must have been
// sent (byte for byte), the pause before each read, the read attempts, the
// busy retries, the result, the device information handed over, the
// progress counter, and whether the link is still open. Any difference
// aborts. The input is a list of commands, each followed by its arguments;
// the device takes its answers from the same input as the calls reach it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "McuProgramIAP.h"
#include "core/library.h"
#include "fuzz_check.h"

namespace {

using Report = std::array<std::uint8_t, 65>;

constexpr std::uint16_t kVid = 0x1234;
constexpr std::uint16_t kPid = 0x5678;
constexpr std::uint32_t kScratch = 0x200000;
constexpr int kMaxCommandsPerInput = 48;
// Programming and verification obtain two 2 MiB areas per call; more than a
// few per input would spend the run in the page allocator.
constexpr int kMaxImageCommandsPerInput = 3;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  std::uint16_t U16() {
    const std::uint8_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

enum class EventKind { Pause, Write, Read };

struct Event {
  EventKind kind;
  int pauseMs = 0;
  iap::IoStatus status = iap::IoStatus::Ok;
  Report bytes{};
  int progress = 0;  // the library's counter when the frame was written
};

// What the scripted device shares with the harness.
struct Bus {
  Input* input = nullptr;
  std::vector<Event> log;
  std::uint32_t inputLength = 65;
  std::uint32_t outputLength = 65;
};

Bus bus;

// Most transfers go through; about one in four fails one of three ways.
iap::IoStatus NextStatus() {
  if (bus.input == nullptr || bus.input->Empty()) return iap::IoStatus::Failed;
  switch (bus.input->Byte() & 0x0F) {
    case 12: return iap::IoStatus::Timeout;
    case 13: return iap::IoStatus::WaitFailed;
    case 14:
    case 15: return iap::IoStatus::Failed;
    default: return iap::IoStatus::Ok;
  }
}

// Report id 0, code, argument length, arguments, checksum, zeros.
void CheckFrameShape(const std::uint8_t* frame) {
  KEZ_FUZZ_CHECK(frame[0] == 0);
  const unsigned length = frame[2];
  KEZ_FUZZ_CHECK(length <= 61);
  unsigned sum = 0;
  for (unsigned i = 1; i <= 2 + length; ++i) sum += frame[i];
  KEZ_FUZZ_CHECK(frame[3 + length] == (sum & 0xFF));
  for (unsigned i = 4 + length; i < 65; ++i) KEZ_FUZZ_CHECK(frame[i] == 0);
}

class FuzzDevice final : public iap::HidDevice {
 public:
  explicit FuzzDevice(iap::OpenMode mode) : mode_(mode) {}

  bool GetAttributes(std::uint16_t& vid, std::uint16_t& pid) override {
    vid = kVid;
    pid = kPid;
    return true;
  }
  bool GetCaps(std::uint32_t& inputLength, std::uint32_t& outputLength) override {
    inputLength = bus.inputLength;
    outputLength = bus.outputLength;
    return true;
  }
  iap::IoStatus Write(const std::uint8_t* data, std::size_t length, int timeoutMs) override {
    KEZ_FUZZ_CHECK(length == 65);
    KEZ_FUZZ_CHECK(timeoutMs == (mode_ == iap::OpenMode::Async ? 500 : 5000));
    CheckFrameShape(data);
    Event e{EventKind::Write};
    std::memcpy(e.bytes.data(), data, 65);
    e.progress = McuProgramIAP_GetProgress();
    e.status = NextStatus();
    bus.log.push_back(e);
    return e.status;
  }
  iap::IoStatus Read(std::uint8_t* data, std::size_t length, int timeoutMs,
                     std::size_t& received) override {
    KEZ_FUZZ_CHECK(length == 65);
    KEZ_FUZZ_CHECK(timeoutMs == (mode_ == iap::OpenMode::Async ? 500 : 5000));
    Event e{EventKind::Read};
    e.status = NextStatus();
    if (e.status == iap::IoStatus::Ok) {
      const std::uint8_t form = bus.input->Byte();
      const std::size_t given = (form & 1) ? 65 : 11;
      for (std::size_t i = 0; i < given; ++i) e.bytes[i] = bus.input->Byte();
      for (std::size_t i = given; i < 65; ++i) e.bytes[i] = static_cast<std::uint8_t>(form ^ i);
      std::memcpy(data, e.bytes.data(), 65);
      // Every judge reads at most 11 bytes, so both forms can be judged whole.
      received = given;
    } else {
      // A failed read leaves garbage the caller must not rely on.
      std::memset(data, 0xEE, length);
    }
    bus.log.push_back(e);
    return e.status;
  }

 private:
  iap::OpenMode mode_;
};

class FuzzSet final : public iap::HidInterfaceSet {
 public:
  Step Interface(std::uint32_t index) override { return index == 0 ? Step::Ok : Step::NoMore; }
  std::optional<std::string> Path(std::uint32_t) override {
    return "fuzz0&vid_1234&pid_5678&mi_04";
  }
  std::optional<std::string> ProductString(std::uint32_t) override { return "Fuzz"; }
};

class FuzzBackend final : public iap::HidBackend {
 public:
  std::unique_ptr<iap::HidInterfaceSet> Enumerate() override { return std::make_unique<FuzzSet>(); }
  std::unique_ptr<iap::HidDevice> Open(const std::string&, iap::OpenMode mode) override {
    return std::make_unique<FuzzDevice>(mode);
  }
};

// ---- the model ------------------------------------------------------------

Report Frame(std::uint8_t code, const std::vector<std::uint8_t>& args) {
  Report f{};
  f[1] = code;
  f[2] = static_cast<std::uint8_t>(args.size());
  unsigned sum = f[1] + f[2];
  for (std::size_t i = 0; i < args.size(); ++i) {
    f[3 + i] = args[i];
    sum += args[i];
  }
  f[3 + args.size()] = static_cast<std::uint8_t>(sum);
  return f;
}

enum class Verdict { Done, Busy, Refused };

Verdict Judge(const Report& r) {
  if (r[1] != 0x0F) return Verdict::Refused;
  return r[3] == 0 ? Verdict::Done : r[3] == 1 ? Verdict::Busy : Verdict::Refused;
}

// Walks the device's events in the order the library must have caused them.
class Expect {
 public:
  explicit Expect(bool blocking) : blocking_(blocking) {}

  void Pause(int ms) {
    if (ms <= 0) return;
    KEZ_FUZZ_CHECK(at_ < bus.log.size() && bus.log[at_].kind == EventKind::Pause);
    KEZ_FUZZ_CHECK(bus.log[at_].pauseMs == ms);
    ++at_;
  }

  // One exchange: the frame, the pause, then up to four read attempts of
  // 500 ms on a time-limited link (one on a blocking link). The reply, or
  // nothing when a transfer did not go through.
  // A reply carrying another question's marker (identification or device
  // information) is a stray transfer: another program's answer.
  std::optional<Report> Exchange(const Report& frame, int pauseMs, int* progress = nullptr,
                                 std::uint8_t marker = 0x0F) {
    KEZ_FUZZ_CHECK(at_ < bus.log.size() && bus.log[at_].kind == EventKind::Write);
    const Event& write = bus.log[at_++];
    KEZ_FUZZ_CHECK(write.bytes == frame);
    if (progress != nullptr) *progress = write.progress;
    if (write.status != iap::IoStatus::Ok) return std::nullopt;
    Pause(pauseMs);
    const int attempts = blocking_ ? 1 : 4;
    for (int attempt = 1;; ++attempt) {
      KEZ_FUZZ_CHECK(at_ < bus.log.size() && bus.log[at_].kind == EventKind::Read);
      const Event& read = bus.log[at_++];
      if (read.status == iap::IoStatus::Ok) {
        const std::uint8_t got = read.bytes[1];
        if (got != marker && (got == 0x04 || got == 0xA5)) return std::nullopt;
        return read.bytes;
      }
      if (read.status != iap::IoStatus::Timeout || attempt == attempts) return std::nullopt;
    }
  }

  void Finished() const { KEZ_FUZZ_CHECK(at_ == bus.log.size()); }

 private:
  bool blocking_;
  std::size_t at_ = 0;
};

struct Link {
  bool open = false;
  bool blocking = false;
};

// Erase and end: the same frame again after each busy reply, with the same
// pause; the fifth busy reply gives up.
enum class BusyOutcome { Done, Refused, GaveUp, TransferFailed };

BusyOutcome ExpectHonouringBusy(Expect& expect, const Report& frame, int pauseMs) {
  for (int busy = 0;;) {
    const auto reply = expect.Exchange(frame, pauseMs);
    if (!reply) return BusyOutcome::TransferFailed;
    switch (Judge(*reply)) {
      case Verdict::Done: return BusyOutcome::Done;
      case Verdict::Refused: return BusyOutcome::Refused;
      case Verdict::Busy:
        if (++busy == 5) return BusyOutcome::GaveUp;
        break;
    }
  }
}

int ExpectPlain(Expect& expect, std::uint8_t code, const std::vector<std::uint8_t>& args) {
  const auto reply = expect.Exchange(Frame(code, args), 1);
  return reply && Judge(*reply) == Verdict::Done ? 1 : 0;
}

std::vector<std::uint8_t> Text(const char* text) {
  return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

// ---- images ---------------------------------------------------------------

// A pattern that never repeats within a block, so a misplaced byte shows.
std::vector<std::uint8_t>& Pattern() {
  static std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kScratch + 1);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    return b;
  }();
  return bytes;
}

struct Image {
  std::vector<std::uint8_t> bytes;  // what the caller passes
  std::uint8_t format = 1;
  std::optional<std::vector<std::uint8_t>> flat;  // what must reach the device; none: refused
};

// 16 bytes at 0x2000, a 5-byte gap, 7 bytes at 0x2015 (lowest address 0x2000).
constexpr char kHexImage[] =
    ":10200000000102030405060708090A0B0C0D0E0F58\r\n"
    ":07201500A1A2A3A4A5A6A748\r\n"
    ":00000001FF\r\n";

Image ChooseImage(Input& in) {
  Image image;
  const std::uint8_t kind = in.Byte();
  switch (kind % 5) {
    case 0:
    case 1: {  // binary, 1 to 1,024 bytes
      const std::size_t length = 1 + in.U16() % 1024;
      const std::size_t skew = in.Byte();
      image.bytes.assign(Pattern().begin() + skew, Pattern().begin() + skew + length);
      image.flat = image.bytes;
      break;
    }
    case 2: {  // the HEX text, whole or cut short before its end-of-file record
      image.format = static_cast<std::uint8_t>(kind & 0x80 ? 0 : 2 + (kind >> 3));
      image.bytes = Text(kHexImage);
      if (kind & 0x40) {
        image.bytes.resize(image.bytes.size() - 13);
      } else {
        std::vector<std::uint8_t> flat(0x1C, 0);
        for (int i = 0; i < 16; ++i) flat[i] = static_cast<std::uint8_t>(i);
        for (int i = 0; i < 7; ++i) flat[0x15 + i] = static_cast<std::uint8_t>(0xA1 + i);
        image.flat = flat;
      }
      break;
    }
    case 3: {  // the largest binary the scratch area holds, and one byte more
      const std::size_t length = (kind & 0x80) ? kScratch + 1 : kScratch;
      image.bytes.assign(Pattern().begin(), Pattern().begin() + length);
      if (length <= kScratch) image.flat = image.bytes;
      break;
    }
    default:  // nothing at all
      break;
  }
  return image;
}

// ---- commands -------------------------------------------------------------

void Identify(Input&, Link& link, bool customer) {
  bus.log.clear();
  const int result = customer ? McuProgramIAP_GetFirmwareCnt_KEZ() : McuProgramIAP_GetFirmwareCnt();
  Expect expect(link.blocking);
  int expected = 0;
  if (link.open) {
    expect.Pause(800);
    const auto reply =
        expect.Exchange(Frame(0x5A, Text(customer ? KEZ_CUSTOMER_IDENT_TEXT : KEZ_TOOL_IDENT_TEXT)),
                        1, nullptr, 0xA5);
    expected = reply && (*reply)[1] == 0xA5 ? (*reply)[3] : 0;
  }
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
}

void GetDevInfo(Input& in, Link& link) {
  const std::uint8_t selector = in.Byte();
  const bool noRecord = in.Byte() == 0xFF;
  const DeviceInfo sentinel{0xCAFEBABEu, 0xBEEF, {0x5A, 0xA5}};
  DeviceInfo info = sentinel;
  bus.log.clear();
  const int result = McuProgramIAP_GetDevInfo(selector, noRecord ? nullptr : &info);
  Expect expect(link.blocking);
  int expected = 0;
  DeviceInfo expectedInfo = sentinel;
  if (link.open && !noRecord) {
    const auto reply = expect.Exchange(Frame(0x84, {selector, 0, 0, 0}), 1, nullptr, 0x04);
    if (reply && (*reply)[1] == 0x04) {
      const Report& r = *reply;
      expected = 1;
      expectedInfo.InfoLong =
          r[3] | r[4] << 8 | r[5] << 16 | static_cast<std::uint32_t>(r[6]) << 24;
      expectedInfo.InfoShort = static_cast<std::uint16_t>(r[7] | r[8] << 8);
      expectedInfo.ChipCode[0] = r[9];
      expectedInfo.ChipCode[1] = r[10];
    }
  }
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
  KEZ_FUZZ_CHECK(std::memcmp(&info, &expectedInfo, sizeof info) == 0);
}

void Erase(Input& in, Link& link) {
  const std::uint16_t address = in.U16();
  // Mostly the counts the tool sends, sometimes any.
  const std::uint8_t pick = in.Byte();
  const std::uint16_t count = pick & 0x80 ? in.U16() : static_cast<std::uint16_t>(pick & 0x7F);
  bus.log.clear();
  const int result = McuProgramIAP_Erase(address, count);
  Expect expect(link.blocking);
  int expected = 0;
  int progress = 0;
  if (link.open) {
    const std::uint16_t unit = address >> 4;
    const int pause = count <= 48 ? count / 16 * 300 : 1200;
    const auto outcome = ExpectHonouringBusy(
        expect,
        Frame(0x81, {static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(unit >> 8),
                     static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)}),
        pause);
    expected = outcome == BusyOutcome::Done ? 1 : 0;
    if (outcome == BusyOutcome::Done || outcome == BusyOutcome::Refused) progress = 10;
  }
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
  KEZ_FUZZ_CHECK(McuProgramIAP_GetProgress() == progress);
}

void End(Input&, Link& link) {
  const int before = McuProgramIAP_GetProgress();
  bus.log.clear();
  const int result = McuProgramIAP_End();
  Expect expect(link.blocking);
  int expected = 0;
  int progress = before;
  if (link.open) {
    const auto outcome = ExpectHonouringBusy(expect, Frame(0x83, {}), 1);
    expected = outcome == BusyOutcome::Done ? 1 : 0;
    if (outcome == BusyOutcome::Done || outcome == BusyOutcome::Refused) progress = 100;
  }
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
  KEZ_FUZZ_CHECK(McuProgramIAP_GetProgress() == progress);
}

void Plain(Input& in, Link& link, int which) {
  const std::uint8_t a = in.Byte();
  const std::uint16_t vid = in.U16();
  const std::uint16_t pid = in.U16();
  const int before = McuProgramIAP_GetProgress();
  bus.log.clear();
  int result = 0;
  std::uint8_t code = 0;
  std::vector<std::uint8_t> args;
  switch (which) {
    case 0:
      result = McuProgramIAP_Restart();
      code = 0xE0;
      break;
    case 1:
      result = McuProgramIAP_DeleteInfo();
      code = 0xE5;
      break;
    case 2:
      result = McuProgramIAP_SetDefault();
      code = 0xE6;
      break;
    case 3:
      result = McuProgramIAP_SetChannel(a);
      code = 0xC0;
      args = {a};
      break;
    case 4:
      result = McuProgramIAP_SetPower(a);
      code = 0xC1;
      args = {a};
      break;
    case 5:
      result = McuProgramIAP_SetCapacitance(a);
      code = 0xC2;
      args = {a};
      break;
    default:
      result = McuProgramIAP_SetVIDPID(vid, pid);
      code = 0xE1;
      args = {static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8),
              static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8)};
      break;
  }
  Expect expect(link.blocking);
  const int expected = link.open ? ExpectPlain(expect, code, args) : 0;
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
  KEZ_FUZZ_CHECK(McuProgramIAP_GetProgress() == before);
}

void SetDevChr(Input& in, Link& link) {
  const std::uint8_t kind = in.Byte();
  const std::uint8_t length = in.Byte() % 72;
  // Exactly `length` bytes on the heap: reading one more is caught.
  const auto data = std::make_unique<std::uint8_t[]>(length);
  for (std::uint8_t i = 0; i < length; ++i) data[i] = in.Byte();
  const bool none = length == 0 && (kind & 0x10);
  bus.log.clear();
  const int result = McuProgramIAP_SetDevCHR(kind, none ? nullptr : data.get(), length);
  Expect expect(link.blocking);
  int expected = 0;
  if (link.open && length <= 61) {
    const std::uint8_t code = kind == 0 ? 0xE2 : kind == 1 ? 0xE3 : 0xE4;
    expected =
        ExpectPlain(expect, code, std::vector<std::uint8_t>(data.get(), data.get() + length));
  }
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
}

void SendImage(Input& in, Link& link, bool program) {
  const Image image = ChooseImage(in);
  const std::uint16_t address = in.U16();
  const int before = McuProgramIAP_GetProgress();
  bus.log.clear();
  const std::uint8_t* bytes = image.bytes.empty() ? nullptr : image.bytes.data();
  const auto length = static_cast<std::uint32_t>(image.bytes.size());
  const int result = program ? McuProgramIAP_Program(bytes, length, image.format, address)
                             : McuProgramIAP_Verify(bytes, length, image.format, address);

  Expect expect(link.blocking);
  int expected = 0;
  int progress = before;
  if (link.open && length != 0 && image.flat) {
    std::vector<std::uint8_t> flat = *image.flat;
    flat.resize((flat.size() + 3) & ~std::size_t{3}, 0);  // whole 32-bit words
    const std::uint32_t start = address == 0 ? 0x1000 : address;
    const int base = program ? 10 : 55;
    int busy = 0;
    bool anyDone = false;
    bool anyRefused = false;
    bool walked = true;
    for (std::size_t offset = 0; offset < flat.size() && walked;) {
      const std::size_t n = std::min<std::size_t>(48, flat.size() - offset);
      const std::uint32_t unit = ((start + offset) >> 4) & 0xFFFF;
      std::vector<std::uint8_t> args{static_cast<std::uint8_t>(unit),
                                     static_cast<std::uint8_t>(unit >> 8)};
      args.insert(args.end(), flat.begin() + offset, flat.begin() + offset + n);
      const Report frame = Frame(program ? 0x80 : 0x82, args);
      const int blockProgress =
          base + static_cast<int>(static_cast<std::uint64_t>(offset) * 4500 / flat.size() / 100);
      for (;;) {
        int seen = -1;
        const auto reply = expect.Exchange(frame, 0, &seen);
        // Set before the block is sent, not again when it is sent again.
        KEZ_FUZZ_CHECK(seen == blockProgress);
        progress = blockProgress;
        if (!reply) {
          walked = false;
          break;
        }
        const Verdict v = Judge(*reply);
        if (v == Verdict::Busy) {
          if (++busy == 5) {
            walked = false;
            break;
          }
          continue;
        }
        (v == Verdict::Done ? anyDone : anyRefused) = true;
        break;
      }
      offset += n;
    }
    if (walked) {
      expected = anyDone && !anyRefused ? 1 : 0;
      if (program) progress = 55;
    }
  }
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
  KEZ_FUZZ_CHECK(McuProgramIAP_GetProgress() == progress);
}

void SearchChipType(Input& in, Link& link) {
  const std::uint8_t chip = in.Byte();
  const std::uint8_t caps = in.Byte();
  bus.inputLength = caps == 0xFE ? 64 : 65;
  bus.outputLength = caps == 0xFF ? 64 : 65;
  bus.log.clear();
  const int result = McuProgramIAP_SearchDevChipType(chip, kVid, kPid);
  Expect expect(/*blocking=*/false);
  int expected = 0;
  if (bus.inputLength == 65 && bus.outputLength == 65) {
    expect.Pause(800);
    const auto id = expect.Exchange(Frame(0x5A, Text(KEZ_CUSTOMER_IDENT_TEXT)), 1, nullptr, 0xA5);
    if (id && (*id)[1] == 0xA5 && (*id)[3] != 0) {
      const auto info = expect.Exchange(Frame(0x84, {1, 0, 0, 0}), 1, nullptr, 0x04);
      expected = info && (*info)[1] == 0x04 && (*info)[9] == chip ? 1 : 0;
    }
  }
  expect.Finished();
  KEZ_FUZZ_CHECK(result == expected);
  link = Link{expected == 1, false};
}

void Reopen(Link& link, bool blocking) {
  bus.inputLength = bus.outputLength = 65;
  bus.log.clear();
  const int result = blocking ? McuProgramIAP_SearchDevEx(kVid, kPid) : McuProgramIAP_SearchDevDe();
  KEZ_FUZZ_CHECK(result == 1 && bus.log.empty());
  link = Link{true, blocking};
}

void Close(Link& link) {
  bus.log.clear();
  McuProgramIAP_CloseDevice();
  KEZ_FUZZ_CHECK(bus.log.empty());
  link = Link{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  iap::Library& lib = iap::Library::Instance();
  lib.SetBackendForTesting(std::make_unique<FuzzBackend>());
  lib.SetPauseForTesting([](int ms) {
    Event e{EventKind::Pause};
    e.pauseMs = ms;
    bus.log.push_back(e);
  });
  Pattern();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  bus.input = &in;
  Link link;
  Close(link);
  // Start on an open link most of the time, so that replies get judged.
  if (!in.Empty()) {
    const std::uint8_t opening = in.Byte();
    if ((opening & 3) != 0) Reopen(link, opening & 4);
  }

  int imageCommands = 0;
  for (int i = 0; i < kMaxCommandsPerInput && !in.Empty(); ++i) {
    KEZ_FUZZ_CHECK(iap::Library::Instance().Link().IsOpen() == link.open);
    const int command = in.Byte() % 20;
    if (command >= 13 && command <= 15 && ++imageCommands > kMaxImageCommandsPerInput) continue;
    switch (command) {
      case 0: Identify(in, link, false); break;
      case 1: Identify(in, link, true); break;
      case 2: GetDevInfo(in, link); break;
      case 3: Erase(in, link); break;
      case 4: End(in, link); break;
      case 5: Plain(in, link, 0); break;
      case 6: Plain(in, link, 1); break;
      case 7: Plain(in, link, 2); break;
      case 8: Plain(in, link, 3); break;
      case 9: Plain(in, link, 4); break;
      case 10: Plain(in, link, 5); break;
      case 11: Plain(in, link, 6); break;
      case 12: SetDevChr(in, link); break;
      case 13:
      case 14: SendImage(in, link, true); break;
      case 15: SendImage(in, link, false); break;
      case 16:
      case 17: SearchChipType(in, link); break;
      case 18: Reopen(link, in.Byte() & 1); break;
      default: Close(link); break;
    }
  }
  bus.input = nullptr;
  return 0;
}
