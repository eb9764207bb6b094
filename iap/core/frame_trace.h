// The frame trace: when a trace file is set (IapExt_SetTraceFile, else
// IAP_TRACE), every report that goes over a device link is appended to it,
// one line per transfer, together with how the transfer ended. Any program
// that loads the library can be traced this way without being rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/transport.h"

namespace iap {

enum class TraceDirection { Sent, Received };

// Reads IAP_TRACE once (the first call of the process) and opens the file for
// appending; a file that cannot be opened leaves tracing off. Later calls do
// nothing: the variable is read once, as the library first starts, and not
// at all once SwitchFrameTrace has been called.
void StartFrameTrace();

// From now on IAP_TRACE is not read: called before the library's first use,
// its file is never opened.
void ForgoTraceVariable();

// Closes the trace file and opens `path` in its place (nullptr or "": tracing
// off); clears TraceError. False when `path` cannot be opened as a trace:
// tracing is then off.
bool SwitchFrameTrace(const char* path);

// Records one transfer over the link at `linkPath`: in the trace (when on)
// and as the library's last transfer status. `report` is what was sent (or
// meant to be sent), or what was received when `result` is TransferOk.
// `failureErrno` is errno as the backend left it after a failed transfer (0
// when it set none), which tells a device that went away from a refusal.
void RecordTransfer(TraceDirection direction, const std::string& linkPath,
                    const std::uint8_t* report, std::size_t length, TransferResult result,
                    int failureErrno);

// 0 while the trace is written (or off); else errno of the write that stopped it.
int TraceError();

// One trace line without its end of line, as RecordTransfer writes it; also
// what the tests compare against. `seconds` is the monotonic clock's reading.
std::string FormatTraceLine(double seconds, TraceDirection direction, const std::string& linkPath,
                            const std::uint8_t* report, std::size_t length, TransferResult result,
                            int failureErrno);

}  // namespace iap
