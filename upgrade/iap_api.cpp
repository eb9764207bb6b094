/*
 * Passes each engine call on to the device library's C functions and hands the result back
 * unchanged. The object has no state of its own and no call carries a handle, so a second
 * LibraryIapApi does not stand for a second device. The LastSearch and LastTransfer queries
 * describe the latest search or transfer, so they must be read before the next one starts.
 */
#include "iap_api.h"

namespace kez {

int LibraryIapApi::SearchDevEx(std::uint16_t vid, std::uint16_t pid) {
  return McuProgramIAP_SearchDevEx(vid, pid);
}
int LibraryIapApi::SearchDevChipType(std::uint8_t chip, std::uint16_t vid, std::uint16_t pid) {
  return McuProgramIAP_SearchDevChipType(chip, vid, pid);
}
int LibraryIapApi::GetFirmwareCnt_KEZ() { return McuProgramIAP_GetFirmwareCnt_KEZ(); }
int LibraryIapApi::GetDevInfo(std::uint8_t selector, DeviceInfo* info) {
  return McuProgramIAP_GetDevInfo(selector, info);
}
int LibraryIapApi::SetDevCHR(std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) {
  return McuProgramIAP_SetDevCHR(kind, data, length);
}
int LibraryIapApi::SetVIDPID(std::uint16_t vid, std::uint16_t pid) {
  return McuProgramIAP_SetVIDPID(vid, pid);
}
int LibraryIapApi::Erase(std::uint16_t address, std::uint16_t count) {
  return McuProgramIAP_Erase(address, count);
}
int LibraryIapApi::Program(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
                           std::uint16_t address) {
  return McuProgramIAP_Program(image, length, format, address);
}
int LibraryIapApi::Verify(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
                          std::uint16_t address) {
  return McuProgramIAP_Verify(image, length, format, address);
}
int LibraryIapApi::End() { return McuProgramIAP_End(); }
int LibraryIapApi::GetProgress() { return McuProgramIAP_GetProgress(); }
int LibraryIapApi::LastSearchOutcome() { return IapExt_LastSearchOutcome(); }
long LibraryIapApi::LastSearchHolderPid() { return IapExt_LastSearchHolderPid(); }
int LibraryIapApi::LastSearchUnanswered() { return IapExt_LastSearchUnanswered(); }
int LibraryIapApi::LastTransferStatus() { return IapExt_LastTransferStatus(); }

// c_str() is never null, so an empty port arrives as an empty string, which asks for the first
// device found. The holder's process number comes back through the caller's variable.
int LibraryIapApi::HoldDevice(const std::string& port, long& holderPid) {
  return IapExt_HoldDevice(port.c_str(), &holderPid);
}
void LibraryIapApi::ReleaseDevice() { IapExt_ReleaseDevice(); }

}  // namespace kez
