// What a front end may follow of a run beyond the UI seam: where each target
// stands, how it ended, and whether the run is to stop before the next
// target. The window sets none; every default leaves the run exactly as it is.
#pragma once

#include <string>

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
  NoDevice,        // nothing of the package's identifiers is present
  NotAnswering,    // present, but a question timed out (TargetOutcome::command)
  InUse,           // held by another process (TargetOutcome::holderPid)
  NoPermission,    // present, but the system does not let this user open it
  NoBus,           // IAP_VHID_DIR names no usable directory
  InputRefused,    // the image, or its fit to the device (TargetOutcome::inputReason)
  DeviceRefused,   // the device (or the system) refused a command
  TransferTimedOut,
  DeviceGone,      // the device went away during the target
  Interrupted,     // an abort stopped it between two exchanges
  TooManyFiles,    // present, but the process or the system has no file descriptor left
  OtherProgram,    // a reply answered another program's question: it talks to the device too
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
  // check that made it words it (the window's text when it says no more).
  int resourceId = 0;
  std::string inputReason;
  // The window's text for the failure, in the package's language; empty when
  // the engine showed none for it (a load failure is told by the loader).
  std::string message;

  // The device was left between its erase and a confirmed end.
  bool FirmwareIncomplete() const {
    return change == DeviceChange::Erased || change == DeviceChange::PartlyWritten;
  }
};

class UpgradeObserver {
 public:
  virtual ~UpgradeObserver() = default;
  // After the package is loaded, before the first target.
  virtual void RunBegins() {}
  // Asked before each enabled target; true ends the run there, with nothing
  // reported for the targets left.
  virtual bool StopBeforeTarget(TargetType) { return false; }
  virtual void TargetBegins(TargetType) {}
  // Called on the engine's thread right before the step's first exchange, so
  // an observer that blocks here holds the step back.
  virtual void StepBegins(TargetType, UpgradeStep) {}
  // Every target that began ends with exactly one call, after the window's
  // texts for it were shown.
  virtual void TargetEnds(const TargetOutcome&) {}
};

}  // namespace kez
