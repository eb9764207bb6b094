// Device lists and fault settings for iap-devsim: from a JSON file or from
// command-line flags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "simulator.h"

namespace devsim {

// Faults set up when a device starts. Every field is optional.
struct FaultOptions {
  std::optional<int> busy;                    // the next N acknowledged commands are busy
  std::optional<std::uint8_t> busyCommand;    // ... only of this command
  std::optional<std::uint8_t> silentCommand;  // never answer this command
  std::optional<std::uint8_t> refuseCommand;  // always refuse this command
  std::optional<int> refuseBlock;             // refuse the K-th program frame (1 = first)
  std::optional<int> refuseVerifyBlock;       // refuse the K-th verify frame
  std::optional<int> lateMs;                  // answer late by this many ms
  std::optional<std::uint8_t> lateCommand;    // ... only this command
  std::optional<GarbageKind> garbage;         // garble replies
  int garbageCount = 1;
  std::optional<std::uint8_t> garbageCommand;
  std::optional<int> vanishAfter;                 // unplug after N frames
  std::optional<std::uint8_t> shortReplyCommand;  // cut replies to this command ...
  std::optional<int> shortReplyLength;            // ... to this many bytes (1..64)
  std::optional<std::uint8_t> shortReplyStatus;   // ... only acknowledgements with this status
};

struct DeviceSetup {
  DeviceConfig config;
  FaultOptions faults;
};

void ApplyFaults(Device& device, const FaultOptions& faults);

// "0x1F", "31", "0o37" ... within [0, max]; throws std::invalid_argument.
std::uint32_t ParseNumber(const std::string& text, std::uint32_t max);
// "CMD:LEN" of --short-reply (command 0..255, length 1..64) into `faults`;
// throws std::invalid_argument.
void ParseShortReply(const std::string& text, FaultOptions& faults);
std::optional<GarbageKind> ParseGarbageKind(const std::string& text);

// Reads a device list: either a JSON array of device objects or an object
// with a "devices" array. Throws std::runtime_error with a readable message.
//
// Device object (numbers may be JSON integers or strings such as "0x25"):
//   name, vendor_id, product_id (required); interface (4),
//   input_report_length / output_report_length (65), caps_readable (true),
//   product, path, port, ident (1), chip (0x25, all selectors),
//   info: {"1"|"2"|"3": {info_long, info_short, chip_code: [b0, b1]}},
//   flash_size (1048576),
//   faults: {busy, busy_cmd, silent_cmd, refuse_cmd, refuse_block,
//            refuse_verify_block, late_ms, late_cmd, garbage
//            ("wrong-marker" | "random" | "short"), garbage_count, garbage_cmd,
//            vanish_after, short_reply ("CMD:LEN"), short_reply_status}
std::vector<DeviceSetup> LoadDeviceList(const std::filesystem::path& file);
std::vector<DeviceSetup> ParseDeviceList(const std::string& jsonText);

}  // namespace devsim
