// The IAP command frame inside each 65-byte output report, its checksum and
// the judging of the device's replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "McuProgramIAPExt.h"
#include "core/transport.h"

namespace iap {

using Report = std::array<std::uint8_t, kIapReportLength>;

// Command codes (report byte 1) are the public IAPEXT_CMD_* of McuProgramIAPExt.h.

// Reply markers (reply byte 1) and acknowledgement states (reply byte 3).
inline constexpr std::uint8_t kAckMarker = 0x0F;
inline constexpr std::uint8_t kInfoMarker = 0x04;
inline constexpr std::uint8_t kIdentifyMarker = 0xA5;
inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusBusy = 1;

// How many bytes of a reply (report id included) its judge reads: an
// acknowledgement up to its status, identification up to its value, device
// information up to the second chip code byte. A shorter reply cannot be
// judged: the bytes it lacks are not the device's.
inline constexpr std::size_t kAckReplyLength = 4;
inline constexpr std::size_t kIdentifyReplyLength = 4;
inline constexpr std::size_t kInfoReplyLength = 11;

// Bytes 1 and 2 carry code and length, so 61 argument bytes leave the
// checksum exactly in the report's last byte.
inline constexpr std::size_t kMaxFrameArguments = 61;
inline constexpr int kBusyRetryLimit = 5;

// Sum of the bytes modulo 256.
std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::size_t count);

// A cleared report with report id 0, the code, the argument length, the
// arguments and their checksum. At most kMaxFrameArguments arguments.
Report IapFrame(std::uint8_t code, std::span<const std::uint8_t> arguments);

enum class AckVerdict { Done, Busy, Refused };
AckVerdict JudgeAck(const Report& reply);

// Whether a reply expected to carry `marker` carries the marker of another
// question's answer (identification or device information) instead. An
// acknowledgement never counts: the device refuses any command with one.
bool StrayReply(const Report& reply, std::uint8_t marker);

}  // namespace iap
