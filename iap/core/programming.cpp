#include "core/programming.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/commands.h"
#include "core/iap_frame.h"
#include "hex_to_bin.h"

namespace iap {

namespace {

Report BlockFrame(BlockCommand command, const std::uint8_t* data, std::uint32_t n,
                  std::uint32_t blockAddress) {
  // The device takes the block address in units of 16 bytes, 16 bits wide:
  // bits 4-19 of the byte address.
  std::uint32_t unit = (blockAddress >> 4) & 0xFFFF;
  std::array<std::uint8_t, kProgramBlockSize + 2> args{};
  args[0] = static_cast<std::uint8_t>(unit & 0xFF);
  args[1] = static_cast<std::uint8_t>(unit >> 8);
  std::memcpy(args.data() + 2, data, n);
  return IapFrame(command == BlockCommand::Program ? IAPEXT_CMD_PROGRAM : IAPEXT_CMD_VERIFY,
                  std::span<const std::uint8_t>(args.data(), n + 2));
}

// The image as the device receives it: the caller's bytes or, for HEX text,
// what it converts to, padded with zeros to whole 32-bit words (the devices
// write flash in words); nothing when the image cannot be prepared.
std::optional<std::vector<std::uint8_t>> PrepareImage(const std::uint8_t* image,
                                                      std::uint32_t length, std::uint8_t format) {
  const auto words = [](std::uint32_t n) { return (n + 3u) & ~3u; };
  if (format == 1) {
    // Refused rather than cut: sending part of an image would leave the
    // device with firmware that was never built.
    if (length > kScratchSize) return std::nullopt;
    std::vector<std::uint8_t> flat(words(length), 0);
    std::memcpy(flat.data(), image, length);
    return flat;
  }
  // HexToBin clears the area whole first: gaps between HEX records reach the
  // device as 0x00. Released on every way out.
  const auto conversionArea = std::make_unique_for_overwrite<std::uint8_t[]>(kScratchSize);
  std::uint32_t end = 0;
  std::uint32_t lowestAddress = 0;
  if (kez::HexToBin(image, length, conversionArea.get(), end, lowestAddress) != 1)
    return std::nullopt;
  if (end < lowestAddress || end > kScratchSize) return std::nullopt;
  std::vector<std::uint8_t> flat(words(end - lowestAddress), 0);
  std::memcpy(flat.data(), conversionArea.get() + lowestAddress, end - lowestAddress);
  return flat;
}

}  // namespace

int SendImage(Library& lib, BlockCommand command, const std::uint8_t* image, std::uint32_t length,
              std::uint8_t format, std::uint16_t address) {
  if (!lib.Link().IsOpen() || length == 0 || image == nullptr) return 0;
  static_assert(kScratchSize == kez::kHexWorkAreaSize && kScratchSize % 4 == 0);

  const std::optional<std::vector<std::uint8_t>> prepared = PrepareImage(image, length, format);
  if (!prepared) return 0;
  const std::vector<std::uint8_t>& imageArea = *prepared;
  const auto imageLength = static_cast<std::uint32_t>(imageArea.size());
  std::uint32_t start = address == 0 ? kDefaultStartAddress : address;
  std::int32_t base = command == BlockCommand::Program ? 10 : 55;

  std::atomic<std::int32_t>& progress = lib.ProgressCounter();
  std::uint32_t offset = 0;
  std::uint32_t remaining = imageLength;
  int busyReplies = 0;  // counted over the whole call, not per block
  bool anyDone = false;
  bool anyRefused = false;
  while (remaining > 0) {
    std::uint64_t done = imageLength - remaining;
    progress.store(base + static_cast<std::int32_t>(done * 4500u / imageLength / 100u));
    std::uint32_t n = std::min(remaining, kProgramBlockSize);
    Report frame = BlockFrame(command, imageArea.data() + offset, n, start + offset);
    for (;;) {
      Report reply{};
      // Blocks are paced by the device's replies alone: no pause before reading.
      if (!Exchange(lib, frame, 0, reply, kAckReplyLength, kAckMarker)) return 0;
      AckVerdict verdict = JudgeAck(reply);
      if (verdict == AckVerdict::Busy) {
        if (++busyReplies >= kBusyRetryLimit) return 0;
        continue;
      }
      // A refused block is passed over so that the walk and its progress stay
      // as the device expects, but the call can no longer succeed: a block
      // the device did not take (or, verifying, found different) means the
      // flash does not hold the image.
      (verdict == AckVerdict::Done ? anyDone : anyRefused) = true;
      break;
    }
    offset += n;
    remaining -= n;
  }
  if (command == BlockCommand::Program) progress.store(55);
  return anyDone && !anyRefused ? 1 : 0;
}

}  // namespace iap
