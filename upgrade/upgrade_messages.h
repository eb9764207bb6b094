// The engine's user-visible texts, each in both languages. Kept byte-exact:
// users and support staff know them by their wording (typos included).
#pragma once

#include <string>

#include "package_state.h"
#include "ui_seam.h"

namespace kez::msg {

struct Text {
  const char* zh;
  const char* en;
};

// Single-target sequence.
inline constexpr Text kDeviceNotConnected{"设备未连接!", "Device not connected!"};
inline constexpr Text kNoFirmwareDownload{"该设备不支持固件下载!",
                                          "This device does not support firmware download!"};
inline constexpr Text kDeviceInfoFailed{"获取设备信息失败!", "Failed to connect to device!"};
inline constexpr Text kSetDescriptorFailed{"设置USB描述符失败!", "Failed to set USB descriptor!"};
inline constexpr Text kSetIdsFailed{"设置VID PID失败!", "Failed to set VID PID!"};
inline constexpr Text kWorkAreaFailed{"申请内存失败!", "Failed to apply for memory!"};
inline constexpr Text kHexToBinFailed{"HEX转BIN失败!", "HEX to BIN failed!"};
inline constexpr Text kGenerationMismatch{"固件版本不匹配!", "Firmware version does not match!"};
inline constexpr Text kEraseFailed{"擦除失败!", "Erase failed!"};
inline constexpr Text kDownloadFailed{"下载失败!", "Download failed!"};
inline constexpr Text kVerifyFailed{"校验失败!", "Verification failed!"};
inline constexpr Text kEndFailed{"结束下载流程失败!", "Failed to end the download process!"};
// An ImageLength that reaches past ImageBuffer would make the conversion or
// the programming read beyond it; refused before the device is touched.
inline constexpr Text kImageTooLong{"固件长度超出范围!", "Firmware image length out of range!"};
// A start address off the 16-byte grid, or an image that runs past the last
// address a block frame can name, would be written somewhere else (a wrapped
// address lands in the boot area); refused before the device is touched.
inline constexpr Text kImageAddressOutOfRange{"固件地址超出范围!",
                                              "Firmware image address out of range!"};

// Worker: numbered failures ("Err#1" image load, "Err#2" sequence).
inline constexpr Text kKeyboardALoadFailed{"键盘A固件升级失败[Err#1]!",
                                           "Firmware upgrade unsuccessful![Err#1]"};
inline constexpr Text kKeyboardAUpgradeFailed{"键盘A固件升级失败[Err#2]!",
                                              "Firmware upgrade unsuccessful![Err#2]"};
inline constexpr Text kKeyboardBLoadFailed{"键盘B固件升级失败[Err#1]!",
                                           "FirmwareB upgrade unsuccessful![Err#1]"};
inline constexpr Text kKeyboardBUpgradeFailed{"键盘B固件升级失败[Err#2]!",
                                              "FirmwareB upgrade unsuccessful![Err#2]"};
inline constexpr Text kDongleLoadFailed{"Dongle固件升级失败[Err#1]!",
                                        "Dongle firmware update unsuccessfu![Err#1]"};
inline constexpr Text kDongleUpgradeFailed{"Dongle固件升级失败[Err#2]!",
                                           "Dongle firmware update unsuccessfu![Err#2]"};

inline constexpr Text kStatusFailed{"升级失败", "Upgrade failed"};
inline constexpr Text kStatusSucceeded{"升级成功", "Upgrade successful"};

inline constexpr Text kKeyboardATag{"[键盘A]", "[Firmware]"};
inline constexpr Text kKeyboardBTag{"[键盘B]", "[FirmwareB]"};
inline constexpr Text kDongleTag{"[Dongle]", "[Dongle]"};
inline constexpr Text kSucceeded{"固件下载成功!",
                                 "[Upgrade successful! please click ok and close the tool]"};

inline constexpr const char* kCaptionError = "Error";
inline constexpr const char* kCaptionInfo = "Info";
inline constexpr const char* kCaptionTool = "KEZ_IAPTOOL";

// The language is looked up at the moment of use: a package load on the
// worker's thread may change it between two messages of one run.
inline const char* Pick(const PackageState& state, const Text& text) {
  return state.UiLanguage.load() != 0 ? text.zh : text.en;
}

// A failure box: caption "Error", owned by the dialog, English boxes with
// English button texts.
inline UiMessage ErrorBox(const PackageState& state, const Text& text) {
  const bool chinese = state.UiLanguage.load() != 0;
  return UiMessage{chinese ? text.zh : text.en, kCaptionError, true, !chinese};
}

}  // namespace kez::msg
