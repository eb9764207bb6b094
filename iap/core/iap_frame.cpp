/*
 * Builds checksummed command reports and judges replies from their bytes alone, keeping no state
 * between calls.
 */
#include "core/iap_frame.h"

#include <algorithm>

namespace iap {

std::uint8_t FrameChecksum(const std::uint8_t* bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum & 0xFFu);
}

Report IapFrame(std::uint8_t code, std::span<const std::uint8_t> arguments) {
  Report frame{};
  // Arguments past the limit are dropped silently; the length byte then carries the reduced count.
  std::size_t length = std::min(arguments.size(), kMaxFrameArguments);
  frame[1] = code;
  frame[2] = static_cast<std::uint8_t>(length);
  std::copy_n(arguments.begin(), length, frame.begin() + 3);
  // Report id 0 stays outside the sum; 50 arguments put the checksum at byte 53, 61 at byte 64.
  frame[3 + length] = FrameChecksum(frame.data() + 1, length + 2);
  return frame;
}

AckVerdict JudgeAck(const Report& reply) {
  if (reply[1] != kAckMarker) return AckVerdict::Refused;
  if (reply[3] == kStatusOk) return AckVerdict::Done;
  if (reply[3] == kStatusBusy) return AckVerdict::Busy;
  return AckVerdict::Refused;
}

bool StrayReply(const Report& reply, std::uint8_t marker) {
  // An unknown marker is not stray either; JudgeAck would call it Refused.
  return reply[1] != marker && (reply[1] == kInfoMarker || reply[1] == kIdentifyMarker);
}

}  // namespace iap
