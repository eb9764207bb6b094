// How the engine speaks: where each target stands, how it ended, what the
// user is to be told and whether the run is to stop before the next target.
// Front ends decide what each event becomes (the window: boxes, the status
// line, the Start button and the bar; the command line: its own lines).
// Every default leaves the run exactly as it is.
#pragma once

#include <string>

#include "package_loader.h"
#include "user_texts.h"
#include "upgrade_context.h"

namespace kez {

// Observers may log the numbers: new steps are appended.
enum class UpgradeStep {
  Loading,      // reading and checking the target's image
  Searching,    // finding the device
  Configuring,  // rewriting its USB descriptor or identifiers
  Erasing,      // from here to the end of the target the device lacks firmware
  Writing,
  Verifying,
  Finishing,
  Identifying,  // the device was found; asking what it is
};

// Why a target failed. None for an upgraded target.
enum class FailureKind {
  None,
  NoDevice,       // nothing of the package's identifiers is present
  NotAnswering,   // present, but a question timed out (TargetOutcome::command)
  InUse,          // held by another process (TargetOutcome::holderPid)
  NoPermission,   // present, but the system does not let this user open it
  NoBus,          // IAP_VHID_DIR names no usable directory
  InputRefused,   // the image, or its fit to the device (TargetOutcome::inputReason)
  DeviceRefused,  // the device (or the system) refused a command
  TransferTimedOut,
  DeviceGone,    // the device went away during the target
  Interrupted,   // an abort stopped it between two exchanges
  TooManyFiles,  // present, but the process or the system has no file descriptor left
  OtherProgram,  // a reply answered another program's question: it talks to the device too
};

// What the target did to the device.
enum class DeviceChange {
  Untouched,
  Reconfigured,   // its descriptor or identifiers were rewritten; the firmware is whole
  Erased,         // the erase was sent: no complete firmware until End
  PartlyWritten,  // programming began and End never confirmed it
  Written,        // the new firmware is complete and ended
};

struct TargetOutcome {
  TargetType target = TargetType::KeyboardA;
  bool upgraded = false;
  UpgradeStep step = UpgradeStep::Loading;  // where it ended
  FailureKind failure = FailureKind::None;
  DeviceChange change = DeviceChange::Untouched;
  // A failure at the device: the command that failed, or for NotAnswering
  // and TransferTimedOut the one that got no answer ("identification",
  // "device information", "USB descriptor", "identifiers", "erase",
  // "program", "verify", "end").
  std::string command;
  long holderPid = 0;  // InUse: the holder's process id, 0 where the system does not tell
  // InputRefused: the resource the image came from, and the refusal as the
  // check that made it words it (the engine's text when it says no more).
  int resourceId = 0;
  std::string inputReason;
  // The engine's text for the failure, in the package's language; empty when
  // it told none for it (a load failure is told with the load).
  std::string message;

  // The device was left between its erase and a confirmed end.
  bool FirmwareIncomplete() const {
    return change == DeviceChange::Erased || change == DeviceChange::PartlyWritten;
  }
};

// How a run ended, as told to the user: the status line's text and the
// box that follows it (the first numbered failure, or the success).
struct RunReport {
  bool succeeded = false;
  std::string status;
  UserMessage message;
};

class UpgradeObserver {
 public:
  virtual ~UpgradeObserver() = default;
  // After the package is loaded (its ImageLoaded), before the package check
  // and the first target.
  virtual void RunBegins() {}
  // Asked before each enabled target; true ends the run there, with nothing
  // reported for the targets left.
  virtual bool StopBeforeTarget(TargetType) { return false; }
  virtual void TargetBegins(TargetType) {}
  // Called on the engine's thread right before the step's first exchange, so
  // an observer that blocks here holds the step back.
  virtual void StepBegins(TargetType, UpgradeStep) {}
  // Every target that began ends with exactly one call, after the engine's
  // texts for it were told.
  virtual void TargetEnds(const TargetOutcome&) {}

  // Every load of the package or a slot image the engine makes, and every
  // check that a resource holds its whole image, before the run and in it;
  // a refused one carries the text to tell.
  virtual void ImageLoaded(const PackageLoad&) {}
  // A target's failure told as it happens, in the step it happened in
  // (Loading for the checks of the whole package before the run).
  virtual void TargetTells(TargetType, UpgradeStep, const UserMessage&) {}
  // The target's image is about to be converted and sent; `runPercent` is
  // how far the whole run has come.
  virtual void DownloadBegins(TargetType, int /*runPercent*/) {}
  // The device confirmed the end of the target's new firmware.
  virtual void DownloadEnds(TargetType) {}
  // The run's end as told to the user: a success after the last TargetEnds;
  // a failure right before the failing target's TargetEnds (for a package
  // refused before the run, before its TargetBegins).
  virtual void RunReported(const RunReport&) {}
  // The last event of every run that began: whether a device of the package
  // is plugged in now.
  virtual void RunEnds(bool /*devicePresent*/) {}
};

// The context's observer, or one that follows nothing.
inline UpgradeObserver& ObserverOf(UpgradeContext& ctx) {
  static UpgradeObserver none;
  return ctx.observer != nullptr ? *ctx.observer : none;
}

}  // namespace kez
