// The device-library calls the upgrade engine makes, behind an interface so
// that engine tests can script a device's answers without a bus or waits.
// Results follow the library's convention: 1 (or the device's value) for
// success, 0 for failure.
#pragma once

#include <cstdint>
#include <string>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"

namespace kez {

class IapApi {
 public:
  virtual ~IapApi() = default;
  virtual int SearchDevEx(std::uint16_t vid, std::uint16_t pid) = 0;
  virtual int SearchDevChipType(std::uint8_t chip, std::uint16_t vid, std::uint16_t pid) = 0;
  virtual int GetFirmwareCnt_KEZ() = 0;
  virtual int GetDevInfo(std::uint8_t selector, DeviceInfo* info) = 0;
  virtual int SetDevCHR(std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) = 0;
  virtual int SetVIDPID(std::uint16_t vid, std::uint16_t pid) = 0;
  virtual int Erase(std::uint16_t address, std::uint16_t count) = 0;
  virtual int Program(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
                      std::uint16_t address) = 0;
  virtual int Verify(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
                     std::uint16_t address) = 0;
  virtual int End() = 0;
  // The library's progress counter (0..100); safe to call from another thread
  // while a command runs.
  virtual int GetProgress() = 0;
  // What the library tells beyond a 0 (McuProgramIAPExt.h): why the last
  // search ended as it did, and how the last transfer ended. The defaults
  // stand for "nothing more to tell", so a scripted failure reads as no
  // device, or as a command the device refused.
  virtual int LastSearchOutcome() { return IAPEXT_SEARCH_NONE; }
  virtual long LastSearchHolderPid() { return 0; }
  virtual int LastSearchUnanswered() { return 0; }
  virtual int LastTransferStatus() { return IAPEXT_XFER_OK; }
  // The device held for the whole run (IapExt_HoldDevice): `port` empty holds
  // the first device a search links to. Returns IAPEXT_HOLD_*; holderPid for
  // IAPEXT_HOLD_HELD. The defaults hold nothing and refuse nothing.
  virtual int HoldDevice(const std::string& /*port*/, long& holderPid) {
    holderPid = 0;
    return IAPEXT_HOLD_PENDING;
  }
  virtual void ReleaseDevice() {}
};

// The real thing: each call goes straight to the McuProgramIAP_* function.
class LibraryIapApi final : public IapApi {
 public:
  int SearchDevEx(std::uint16_t vid, std::uint16_t pid) override;
  int SearchDevChipType(std::uint8_t chip, std::uint16_t vid, std::uint16_t pid) override;
  int GetFirmwareCnt_KEZ() override;
  int GetDevInfo(std::uint8_t selector, DeviceInfo* info) override;
  int SetDevCHR(std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) override;
  int SetVIDPID(std::uint16_t vid, std::uint16_t pid) override;
  int Erase(std::uint16_t address, std::uint16_t count) override;
  int Program(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
              std::uint16_t address) override;
  int Verify(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
             std::uint16_t address) override;
  int End() override;
  int GetProgress() override;
  int LastSearchOutcome() override;
  long LastSearchHolderPid() override;
  int LastSearchUnanswered() override;
  int LastTransferStatus() override;
  int HoldDevice(const std::string& port, long& holderPid) override;
  void ReleaseDevice() override;
};

}  // namespace kez
