#include "core/commands.h"

#include <array>

#include "McuProgramIAPExt.h"

namespace iap {

namespace {

// Erase and end honour busy replies: the device is still working, so the very
// same frame goes again, with the same pause before the reply is read. The
// fifth busy reply gives up and, unlike a judged reply, sets no progress.
enum class BusyOutcome { Done, Refused, GaveUp, TransferFailed };

BusyOutcome ExchangeHonouringBusy(Library& lib, const Report& frame, int pauseBeforeReadMs) {
  int busyReplies = 0;
  for (;;) {
    Report reply{};
    if (!Exchange(lib, frame, pauseBeforeReadMs, reply, kAckReplyLength, kAckMarker)) {
      return BusyOutcome::TransferFailed;
    }
    switch (JudgeAck(reply)) {
      case AckVerdict::Done: return BusyOutcome::Done;
      case AckVerdict::Refused: return BusyOutcome::Refused;
      case AckVerdict::Busy:
        if (++busyReplies >= kBusyRetryLimit) return BusyOutcome::GaveUp;
        break;
    }
  }
}

}  // namespace

bool Exchange(Library& lib, const Report& frame, int pauseBeforeReadMs, Report& reply,
              std::size_t replyLength, std::uint8_t marker) {
  DeviceLink& link = lib.Link();
  // An abort lands between exchanges, never inside one: a frame the device
  // has taken is always answered and read, so the link stays in step.
  if (lib.AbortRequested().load()) {
    lib.LastTransferStatus().store(IAPEXT_XFER_ABORTED);
    return false;
  }
  TransferResult result = WriteReport(link, frame.data(), frame.size());
  if (result == TransferOk) {
    lib.Pause(pauseBeforeReadMs);
    reply.fill(0);
    std::size_t received = 0;
    result = ReadReport(link, reply.data(), reply.size(), received);
    // Every open handle of the interface sees every input report: a reply of
    // another kind answers a question another program asked, and the device
    // may since have taken that program's frames as well.
    if (result == TransferOk && received >= 2 && StrayReply(reply, marker)) {
      lib.LastTransferStatus().store(IAPEXT_XFER_STRAY);
      return false;
    }
    // A cut reply reads as zeros past its end, and a zero status means done:
    // judging it would take a refusal for success.
    if (result == TransferOk && received < replyLength) {
      lib.LastTransferStatus().store(IAPEXT_XFER_REFUSED);
      return false;
    }
  }
  // The transport has recorded each transfer's status (frame_trace.cpp).
  return result == TransferOk;
}

int ErasePauseMs(std::uint16_t count) { return count <= 48 ? (count / 16) * 300 : 1200; }

int Identify(Library& lib, bool customerText) {
  if (!lib.Link().IsOpen()) return 0;
  const char* text = customerText ? kCustomerIdentText : kToolIdentText;
  std::size_t length = customerText ? sizeof(kCustomerIdentText) - 1 : sizeof(kToolIdentText) - 1;
  Report frame =
      IapFrame(IAPEXT_CMD_IDENTIFY, {reinterpret_cast<const std::uint8_t*>(text), length});
  lib.Pause(kIdentifyPauseMs);
  Report reply{};
  if (!Exchange(lib, frame, kReplyPauseMs, reply, kIdentifyReplyLength, kIdentifyMarker)) return 0;
  // A device answering value 0 cannot be told from a failure; callers treat
  // 0 as "does not speak the protocol".
  return reply[1] == kIdentifyMarker ? reply[3] : 0;
}

int GetDevInfo(Library& lib, std::uint8_t selector, DeviceInfo* info) {
  if (!lib.Link().IsOpen() || info == nullptr) return 0;
  const std::array<std::uint8_t, 4> args{selector, 0, 0, 0};
  Report reply{};
  if (!Exchange(lib, IapFrame(IAPEXT_CMD_GET_DEV_INFO, args), kReplyPauseMs, reply,
                kInfoReplyLength, kInfoMarker)) {
    return 0;
  }
  if (reply[1] != kInfoMarker) return 0;
  info->InfoLong =
      static_cast<std::uint32_t>(reply[3]) | static_cast<std::uint32_t>(reply[4]) << 8 |
      static_cast<std::uint32_t>(reply[5]) << 16 | static_cast<std::uint32_t>(reply[6]) << 24;
  info->InfoShort = static_cast<std::uint16_t>(reply[7] | reply[8] << 8);
  info->ChipCode[0] = reply[9];
  info->ChipCode[1] = reply[10];
  return 1;
}

int Erase(Library& lib, std::uint16_t address, std::uint16_t count) {
  lib.ProgressCounter().store(0);
  if (!lib.Link().IsOpen()) return 0;
  // The device takes the address in units of 16 bytes: the low nibble is dropped.
  std::uint16_t unit = static_cast<std::uint16_t>(address / 16);
  const std::array<std::uint8_t, 4> args{
      static_cast<std::uint8_t>(unit & 0xFF), static_cast<std::uint8_t>(unit >> 8),
      static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8)};
  BusyOutcome outcome =
      ExchangeHonouringBusy(lib, IapFrame(IAPEXT_CMD_ERASE, args), ErasePauseMs(count));
  if (outcome == BusyOutcome::Done || outcome == BusyOutcome::Refused)
    lib.ProgressCounter().store(10);
  return outcome == BusyOutcome::Done ? 1 : 0;
}

int End(Library& lib) {
  if (!lib.Link().IsOpen()) return 0;
  BusyOutcome outcome = ExchangeHonouringBusy(lib, IapFrame(IAPEXT_CMD_END, {}), kReplyPauseMs);
  if (outcome == BusyOutcome::Done || outcome == BusyOutcome::Refused)
    lib.ProgressCounter().store(100);
  return outcome == BusyOutcome::Done ? 1 : 0;
}

int PlainCommand(Library& lib, std::uint8_t code, std::span<const std::uint8_t> arguments) {
  if (!lib.Link().IsOpen()) return 0;
  Report reply{};
  if (!Exchange(lib, IapFrame(code, arguments), kReplyPauseMs, reply, kAckReplyLength,
                kAckMarker)) {
    return 0;
  }
  return JudgeAck(reply) == AckVerdict::Done ? 1 : 0;
}

int SetDevChr(Library& lib, std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) {
  if (!lib.Link().IsOpen()) return 0;
  // A descriptor that does not fit one frame is refused rather than cut: a
  // partial descriptor written to the device would be worse than none.
  if (length > kMaxFrameArguments || (data == nullptr && length > 0)) return 0;
  std::uint8_t code = kind == 0   ? IAPEXT_CMD_SET_DESCRIPTOR0
                      : kind == 1 ? IAPEXT_CMD_SET_DESCRIPTOR1
                                  : IAPEXT_CMD_SET_DESCRIPTOR2;
  return PlainCommand(lib, code, {data, length});
}

}  // namespace iap
