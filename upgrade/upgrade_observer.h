// What a front end may follow of a run beyond the UI seam: where each target
// stands, and whether the run is to stop before the next target. The window
// sets none; every default leaves the run exactly as it is.
#pragma once

#include "upgrade/upgrade_context.h"

namespace kez {

enum class UpgradeStep {
  Loading,      // reading and checking the target's image
  Searching,    // finding the device and asking what it is
  Configuring,  // rewriting its USB descriptor or identifiers
  Erasing,      // from here to the end of the target the device lacks firmware
  Writing,
  Verifying,
  Finishing,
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
  // The target's image (or its fit to the device) was refused: the failure
  // lies in the input, not in the device.
  virtual void InputRefused(TargetType) {}
  virtual void TargetEnds(TargetType, bool /*upgraded*/) {}
};

}  // namespace kez
