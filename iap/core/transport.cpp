#include "core/transport.h"

#include <algorithm>
#include <cerrno>

#include "core/frame_trace.h"

namespace iap {

namespace {

// Platform outcomes against the transfer results: a poll that runs out is the
// expired wait; a poll that fails (other than by interruption, which the
// backend resumes) is the failed wait; an error from send/recv, a hang-up or
// end of file is the system refusing the transfer, like a write or read that
// fails at once with anything but "request under way".
TransferResult FromStatus(IoStatus status) {
  switch (status) {
    case IoStatus::Ok: return TransferOk;
    case IoStatus::Timeout: return TransferTimeout;
    case IoStatus::WaitFailed: return TransferWaitFailed;
    case IoStatus::Failed: return TransferFailed;
  }
  return TransferFailed;
}

TransferResult Write(DeviceLink& link, const std::uint8_t* report, std::size_t length) {
  if (!link.IsOpen()) return TransferNoDevice;
  int waitMs = link.mode == OpenMode::Async ? kTransferWaitMs : kBlockingTransferWaitMs;
  // The backend waits for the socket or node to take the report and gives up
  // after waitMs without leaving anything queued on our side: no request
  // outlives the call.
  return FromStatus(link.LinkHandle->Write(report, length, waitMs));
}

TransferResult Read(DeviceLink& link, std::uint8_t* report, std::size_t length,
                    std::size_t& received) {
  if (!link.IsOpen()) return TransferNoDevice;
  if (link.mode == OpenMode::Blocking) {
    return FromStatus(link.LinkHandle->Read(report, length, kBlockingTransferWaitMs, received));
  }
  // Each attempt waits afresh. Waiting is a poll followed by one receive of a
  // report that is already there, so an attempt that times out has issued no
  // read at all: nothing is outstanding, and a report that arrives between
  // attempts stays in the system's input queue for the next one.
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    IoStatus status = link.LinkHandle->Read(report, length, kTransferWaitMs, received);
    if (status != IoStatus::Timeout) return FromStatus(status);
  }
  return TransferTimeout;
}

}  // namespace

// Every transfer goes to the frame trace and sets the last transfer status.
// errno is cleared first so that a failure the backend reports without one
// (a hang-up, end of file) can be told from one the system explains.
TransferResult WriteReport(DeviceLink& link, const std::uint8_t* report, std::size_t length) {
  errno = 0;
  const TransferResult result = Write(link, report, length);
  RecordTransfer(TraceDirection::Sent, link.path, report, length, result, errno);
  return result;
}

// A backend never claims more than the buffer holds; the trace shows the
// bytes that arrived, not the buffer around them.
TransferResult ReadReport(DeviceLink& link, std::uint8_t* report, std::size_t length,
                          std::size_t& received) {
  errno = 0;
  received = 0;
  const TransferResult result = Read(link, report, length, received);
  if (result != TransferOk) received = 0;
  received = std::min(received, length);
  RecordTransfer(TraceDirection::Received, link.path, report, received, result, errno);
  return result;
}

}  // namespace iap
