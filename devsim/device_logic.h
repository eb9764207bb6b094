// The device's side of the IAP protocol without any transport: one received
// output report in, one reply out, a flash model per target selector. Written
// independently of the host library's frame code on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulator.h"

namespace devsim {

// One flash array per target selector (1 dongle, 2 keyboard A, 3 keyboard B),
// erased (0xFF) at power-on.
struct FlashModel {
  explicit FlashModel(std::size_t size = kDefaultFlashSize);
  std::array<std::vector<std::uint8_t>, 3> flash;
  int target = 1;  // selector of the last accepted device-information request

  std::vector<std::uint8_t> Flash(int selector) const;
  // Throws std::out_of_range for a bad selector or a range past the end.
  void Write(int selector, std::size_t offset, const std::vector<std::uint8_t>& bytes);
};

struct Identity {
  std::uint8_t identValue = 0x01;
  std::array<InfoRecord, 3> info{};
};

struct DeviceReply {
  std::vector<std::uint8_t> bytes;  // full 65-byte input report
  bool refused = false;
  bool verifyMismatch = false;
};

// Sum of the bytes modulo 256, as the boot code computes it.
std::uint8_t Checksum(const std::uint8_t* data, std::size_t length);
// Input report: id 0, marker, payload length, payload, checksum, zeros.
std::vector<std::uint8_t> MakeReply(std::uint8_t marker, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> MakeAck(std::uint8_t status);
// Cuts a reply to the device's input report length (at most 65 bytes).
std::vector<std::uint8_t> Truncate(std::vector<std::uint8_t> reply, std::uint32_t inputLength);

// Handles one received message (report id in byte 0).
DeviceReply Execute(FlashModel& model, const Identity& identity, std::uint32_t outputReportLength,
                    const std::vector<std::uint8_t>& message);

}  // namespace devsim
