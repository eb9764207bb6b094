/*
 * Answers the boot-code commands of a simulated device against flash images held in memory.
 * Execute checks a report's length and checksum, then runs its command on the image that
 * model.target selects and builds the answer with MakeReply or MakeAck. State between messages
 * lives in the FlashModel: an info request sets the target, and later erase, program and verify
 * commands act on it. Flash and Write reach an image directly by selector, without the protocol.
 */
#include "device_logic.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace devsim {

namespace {

constexpr std::size_t kMaxArgs = 61;  // checksum in byte 64
constexpr std::size_t kEraseUnit = 4096;

constexpr std::string_view kToolIdent = KEZ_TOOL_IDENT_TEXT;
constexpr std::string_view kCustomerIdent = KEZ_CUSTOMER_IDENT_TEXT;

// The first flag marks a refusal. The second stays false here and is set along with it when a
// verify finds different data.
DeviceReply Refused() { return {MakeAck(kStatusRefused), true, false}; }
DeviceReply Done() { return {MakeAck(kStatusOk), false, false}; }

// Subtracting after the first test avoids address + length, which could wrap. A zero length at the
// very end is in range.
bool RangeInFlash(const std::vector<std::uint8_t>& flash, std::size_t address, std::size_t length) {
  return address <= flash.size() && length <= flash.size() - address;
}

}  // namespace

FlashModel::FlashModel(std::size_t size) {
  // 0xFF is the erased state, which programming needs because it can only clear bits.
  for (auto& f : flash) f.assign(size, 0xFF);
}

std::vector<std::uint8_t> FlashModel::Flash(int selector) const {
  if (selector < 1 || selector > 3) throw std::out_of_range("selector must be 1..3");
  return flash[static_cast<std::size_t>(selector - 1)];
}

// Replaces bytes outright, so unlike kCmdProgram it can turn 0 bits back into 1. The range is
// checked first, so a throw leaves the image unchanged.
void FlashModel::Write(int selector, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
  if (selector < 1 || selector > 3) throw std::out_of_range("selector must be 1..3");
  auto& f = flash[static_cast<std::size_t>(selector - 1)];
  if (!RangeInFlash(f, offset, bytes.size()))
    throw std::out_of_range("range past the end of flash");
  std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::uint8_t Checksum(const std::uint8_t* data, std::size_t length) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += data[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

// Byte 0 stays 0 and payload beyond 61 bytes is dropped. The checksum covers marker, count and
// payload: with one payload byte it sums r[1] to r[3] and lands in r[4].
std::vector<std::uint8_t> MakeReply(std::uint8_t marker, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> r(kReportLength, 0);
  const std::size_t n = std::min(payload.size(), kMaxArgs);
  r[1] = marker;
  r[2] = static_cast<std::uint8_t>(n);
  std::copy_n(payload.begin(), n, r.begin() + 3);
  r[3 + n] = Checksum(&r[1], 2 + n);
  return r;
}

std::vector<std::uint8_t> MakeAck(std::uint8_t status) { return MakeReply(kReplyAck, {status}); }

// Only ever shortens; an inputLength of 0 gives an empty reply.
std::vector<std::uint8_t> Truncate(std::vector<std::uint8_t> reply, std::uint32_t inputLength) {
  reply.resize(std::min<std::size_t>({reply.size(), inputLength, kReportLength}));
  return reply;
}

DeviceReply Execute(FlashModel& model, const Identity& identity, std::uint32_t outputReportLength,
                    const std::vector<std::uint8_t>& message) {
  // A report of another length than the device declares is not one the boot
  // code would parse.
  if (message.size() != outputReportLength || message.size() < 4) return Refused();
  const std::uint8_t* frame = message.data() + 1;  // byte 0 is the report id
  const std::size_t frameRoom = message.size() - 1;
  const std::uint8_t cmd = frame[0];
  const std::size_t len = frame[1];
  // Command, length and checksum add 3 bytes to the arguments: 61 arguments need 64 bytes after
  // the report id. This must come before the checksum test, which reads frame[2 + len].
  if (len > kMaxArgs || 3 + len > frameRoom) return Refused();
  const std::uint8_t* args = frame + 2;
  if (frame[2 + len] != Checksum(frame, 2 + len)) return Refused();

  // Bound before the switch, so a target chosen by this message applies from the next one. The
  // target must be 1 to 3 on entry.
  auto& flash = model.flash[static_cast<std::size_t>(model.target - 1)];
  switch (cmd) {
    case kCmdIdentify: {
      const std::string_view text(reinterpret_cast<const char*>(args), len);
      if (text != kToolIdent && text != kCustomerIdent) return Refused();
      return {MakeReply(kReplyIdentify, {identity.identValue}), false, false};
    }
    case kCmdGetDevInfo: {
      if (len != 4 || args[0] < 1 || args[0] > 3) return Refused();
      model.target = args[0];
      const InfoRecord& rec = identity.info[static_cast<std::size_t>(args[0] - 1)];
      // Both numbers go out low byte first: an infoLong of 0x12345678 is sent as 78 56 34 12.
      std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(rec.infoLong),
                                        static_cast<std::uint8_t>(rec.infoLong >> 8),
                                        static_cast<std::uint8_t>(rec.infoLong >> 16),
                                        static_cast<std::uint8_t>(rec.infoLong >> 24),
                                        static_cast<std::uint8_t>(rec.infoShort),
                                        static_cast<std::uint8_t>(rec.infoShort >> 8),
                                        rec.chipCode[0],
                                        rec.chipCode[1]};
      return {MakeReply(kReplyInfo, payload), false, false};
    }
    case kCmdErase: {
      if (len != 4) return Refused();
      // The address counts 16-byte units, low byte first: arguments 00 01 give 0x0100 * 16 = 4096.
      // It need not be a multiple of the erase unit.
      const std::size_t address = static_cast<std::size_t>(args[0] | (args[1] << 8)) * 16;
      const std::size_t length = static_cast<std::size_t>(args[2] | (args[3] << 8)) * kEraseUnit;
      if (!RangeInFlash(flash, address, length)) return Refused();
      std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(address), length, 0xFF);
      return Done();
    }
    case kCmdProgram:
    case kCmdVerify: {
      if (len < 2) return Refused();
      const std::size_t address = static_cast<std::size_t>(args[0] | (args[1] << 8)) * 16;
      // Two arguments hold the address, leaving at most 59 data bytes. With none, both commands
      // succeed and change nothing.
      const std::size_t n = len - 2;
      const std::uint8_t* data = args + 2;
      if (!RangeInFlash(flash, address, n)) return Refused();
      std::uint8_t* cell = flash.data() + address;
      if (cmd == kCmdProgram) {
        // Programming only clears bits; an unerased cell keeps its zeros.
        for (std::size_t i = 0; i < n; ++i) cell[i] &= data[i];
        // Succeeds even if a cell could not take a 1 bit: 0x0F programmed with 0xF0 becomes 0x00,
        // and a verify against 0xF0 then fails.
        return Done();
      }
      if (std::memcmp(cell, data, n) != 0) return {MakeAck(kStatusRefused), true, true};
      return Done();
    }
    // From here on only the argument count is checked; flash and target stay as they were.
    case kCmdEnd:
    case 0xE0:  // restart
    case 0xE5:  // delete info
    case 0xE6:  // set default
      return len == 0 ? Done() : Refused();
    case 0xC0:  // channel
    case 0xC1:  // power
    case 0xC2:  // capacitance
      return len == 1 ? Done() : Refused();
    case 0xE1:  // vid, pid
      return len == 4 ? Done() : Refused();
    case 0xE2:
    case 0xE3:
    case 0xE4:  // descriptor blocks, any length that fits
      return Done();
    default: return Refused();
  }
}

}  // namespace devsim
