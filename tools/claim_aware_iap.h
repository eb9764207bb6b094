// The device library as the upgrade sees it, remembering whether a search
// found the device held by another program, for waiting on a device before
// the run (the engine keeps its own account of a target's searches).
#pragma once

#include <atomic>

#include "McuProgramIAPExt.h"
#include "iap_api.h"

namespace kez::cli {

class ClaimAwareIapApi final : public IapApi {
 public:
  // IAPEXT_SEARCH_IN_USE when a search since the last successful one found
  // the device held; otherwise the last search's own outcome.
  int SearchOutcome() const {
    return heldSeen_.load() ? IAPEXT_SEARCH_IN_USE : IapExt_LastSearchOutcome();
  }
  long HolderPid() const { return heldSeen_.load() ? holderPid_.load() : 0; }

  int SearchDevEx(std::uint16_t vid, std::uint16_t pid) override {
    return Noted(lib_.SearchDevEx(vid, pid));
  }
  int SearchDevChipType(std::uint8_t chip, std::uint16_t vid, std::uint16_t pid) override {
    return Noted(lib_.SearchDevChipType(chip, vid, pid));
  }
  int GetFirmwareCnt_KEZ() override { return lib_.GetFirmwareCnt_KEZ(); }
  int GetDevInfo(std::uint8_t selector, DeviceInfo* info) override {
    return lib_.GetDevInfo(selector, info);
  }
  int SetDevCHR(std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) override {
    return lib_.SetDevCHR(kind, data, length);
  }
  int SetVIDPID(std::uint16_t vid, std::uint16_t pid) override { return lib_.SetVIDPID(vid, pid); }
  int Erase(std::uint16_t address, std::uint16_t count) override {
    return lib_.Erase(address, count);
  }
  int Program(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
              std::uint16_t address) override {
    return lib_.Program(image, length, format, address);
  }
  int Verify(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
             std::uint16_t address) override {
    return lib_.Verify(image, length, format, address);
  }
  int End() override { return lib_.End(); }
  int GetProgress() override { return lib_.GetProgress(); }
  int LastSearchOutcome() override { return lib_.LastSearchOutcome(); }
  long LastSearchHolderPid() override { return lib_.LastSearchHolderPid(); }
  int LastSearchUnanswered() override { return lib_.LastSearchUnanswered(); }
  int LastTransferStatus() override { return lib_.LastTransferStatus(); }
  int HoldDevice(const std::string& port, long& holderPid) override {
    return lib_.HoldDevice(port, holderPid);
  }
  void ReleaseDevice() override { lib_.ReleaseDevice(); }

 private:
  int Noted(int found) {
    if (found != 0) {
      heldSeen_.store(false);
    } else if (IapExt_LastSearchOutcome() == IAPEXT_SEARCH_IN_USE) {
      holderPid_.store(IapExt_LastSearchHolderPid());
      heldSeen_.store(true);
    }
    return found;
  }

  LibraryIapApi lib_;
  std::atomic<bool> heldSeen_{false};
  std::atomic<long> holderPid_{0};
};

}  // namespace kez::cli
