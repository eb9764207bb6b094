// What an interrupt request (Ctrl-C, SIGTERM, SIGHUP) does to a running
// upgrade. Outside a target's erase-to-end span every device holds complete
// firmware, so the run stops at once. Inside it, stopping would leave the
// target without firmware: the first request lets the target finish and
// then stops before the next one; the second aborts after the exchange in
// flight (the target is then named with its recovery command). Pure: the
// reporter carries out the action it returns.
#pragma once

namespace kez::cli {

enum class InterruptAction {
  StopNow,               // end the run here: nothing is erased
  FinishTargetThenStop,  // first request inside the span
  AbortAfterExchange,    // second request inside the span
  AlreadyAborting,       // a later request: the abort is under way
};

class InterruptPolicy {
 public:
  // One request; `inSpan`: a target is between its erase and its end.
  InterruptAction Take(bool inSpan) {
    interrupted_ = true;
    if (!inSpan) return InterruptAction::StopNow;
    if (!stopRequested_) {
      stopRequested_ = true;
      return InterruptAction::FinishTargetThenStop;
    }
    if (!abortRequested_) {
      abortRequested_ = true;
      return InterruptAction::AbortAfterExchange;
    }
    return InterruptAction::AlreadyAborting;
  }

  // Whether the run must not begin another target.
  bool StopRequested() const { return stopRequested_; }
  bool AbortRequested() const { return abortRequested_; }
  // Whether any request came: the run ends with the interrupted status.
  bool Interrupted() const { return interrupted_; }

 private:
  bool interrupted_ = false;
  bool stopRequested_ = false;
  bool abortRequested_ = false;
};

}  // namespace kez::cli
