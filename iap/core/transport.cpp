#include "core/transport.h"

#include "McuProgramIAPExt.h"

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

// What IapExt_LastTransferStatus tells of this transfer.
TransferResult Recorded(TransferResult result) {
  int status = IAPEXT_XFER_REFUSED;
  switch (result) {
    case TransferOk: status = IAPEXT_XFER_OK; break;
    case TransferNoDevice: status = IAPEXT_XFER_NO_LINK; break;
    case TransferTimeout: status = IAPEXT_XFER_TIMEOUT; break;
    case TransferWaitFailed:
    case TransferFailed: status = IAPEXT_XFER_REFUSED; break;
  }
  Library::Instance().LastTransferStatus().store(status);
  return result;
}

TransferResult Write(DeviceLink& link, const std::uint8_t* report, std::size_t length) {
  if (!link.IsOpen()) return TransferNoDevice;
  int waitMs = link.mode == OpenMode::Async ? kTransferWaitMs : kBlockingTransferWaitMs;
  // The backend waits for the socket or node to take the report and gives up
  // after waitMs without leaving anything queued on our side: no request
  // outlives the call.
  return FromStatus(link.LinkHandle->Write(report, length, waitMs));
}

TransferResult Read(DeviceLink& link, std::uint8_t* report, std::size_t length) {
  if (!link.IsOpen()) return TransferNoDevice;
  if (link.mode == OpenMode::Blocking) {
    return FromStatus(link.LinkHandle->Read(report, length, kBlockingTransferWaitMs));
  }
  // Each attempt waits afresh. Waiting is a poll followed by one receive of a
  // report that is already there, so an attempt that times out has issued no
  // read at all: nothing is outstanding, and a report that arrives between
  // attempts stays in the system's input queue for the next one.
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    IoStatus status = link.LinkHandle->Read(report, length, kTransferWaitMs);
    if (status != IoStatus::Timeout) return FromStatus(status);
  }
  return TransferTimeout;
}

}  // namespace

TransferResult WriteReport(DeviceLink& link, const std::uint8_t* report, std::size_t length) {
  return Recorded(Write(link, report, length));
}

TransferResult ReadReport(DeviceLink& link, std::uint8_t* report, std::size_t length) {
  return Recorded(Read(link, report, length));
}

}  // namespace iap
