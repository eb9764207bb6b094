// Moving one 65-byte report to or from the device over the device link, each
// transfer with a hard time budget so that a silent, slow or unplugged device
// can never hang a command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/library.h"

namespace iap {

inline constexpr std::size_t kIapReportLength = 65;
inline constexpr int kTransferWaitMs = 500;
inline constexpr int kReadAttempts = 4;
// Blocking links (the searches other than the chip-type and the two "De"
// variants) wait for the system to finish each transfer. A silent device must
// still not hold the caller forever: one wait of this length bounds both a
// write and a read on such a link.
inline constexpr int kBlockingTransferWaitMs = 5000;

enum TransferResult : std::uint8_t {
  TransferOk = 0,
  TransferNoDevice = 1,    // no link open; nothing was sent or received
  TransferTimeout = 2,     // write not taken within its wait, or no input within the read attempts
  TransferWaitFailed = 3,  // the wait itself failed for another reason than a time-out
  TransferFailed = 4,      // the system refused the transfer at once (device gone, link broken)
};

TransferResult WriteReport(DeviceLink& link, const std::uint8_t* report, std::size_t length);
// On TransferOk, `received` is how many bytes of `report` the device's reply
// filled (report id included); it is 0 otherwise.
TransferResult ReadReport(DeviceLink& link, std::uint8_t* report, std::size_t length,
                          std::size_t& received);

}  // namespace iap
