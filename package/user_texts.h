// Every text the loaders and the upgrade engine give the user, each in both
// languages, and the one pair type every front end uses for its own words.
// Kept byte-exact: users and support staff know them by their wording (typos
// included).
#pragma once

#include <string>

#include "package_state.h"

namespace kez {

// One text in English and in Simplified Chinese, always in this order.
struct Words {
  const char* en;
  const char* zh;
};

inline const char* InLanguage(const Words& words, bool chinese) {
  return chinese ? words.zh : words.en;
}

// A text for a box of its own, in the language that was in force when it was
// said; the caption is "Error", "Info" or "KEZ_IAPTOOL".
struct UserMessage {
  std::string text;  // UTF-8
  std::string caption;
  bool chinese = true;
  bool operator==(const UserMessage&) const = default;
};

namespace msg {

inline constexpr const char* kCaptionError = "Error";
inline constexpr const char* kCaptionInfo = "Info";
inline constexpr const char* kCaptionTool = "KEZ_IAPTOOL";

// Loaders. The package loader's Chinese text has no "!", the slot loader's
// has one.
inline constexpr Words kAllocationFailed{"Apply for memory failed!", "申请空间失败!"};
inline constexpr Words kPackageRejected{"Resource decompression failed!", "资源解压失败"};
inline constexpr Words kSlotRejected{"Resource decompression failed!", "资源解压失败!"};
// The status line once a package is loaded (and before, in the system's
// language).
inline constexpr Words kReadyStatus{"Please do not unplug the dongle after you click start!!",
                                    "正在升级中请勿断电!!"};

// Single-target sequence.
inline constexpr Words kDeviceNotConnected{"Device not connected!", "设备未连接!"};
inline constexpr Words kNoFirmwareDownload{"This device does not support firmware download!",
                                           "该设备不支持固件下载!"};
inline constexpr Words kDeviceInfoFailed{"Failed to connect to device!", "获取设备信息失败!"};
inline constexpr Words kSetDescriptorFailed{"Failed to set USB descriptor!", "设置USB描述符失败!"};
inline constexpr Words kSetIdsFailed{"Failed to set VID PID!", "设置VID PID失败!"};
inline constexpr Words kWorkAreaFailed{"Failed to apply for memory!", "申请内存失败!"};
inline constexpr Words kHexToBinFailed{"HEX to BIN failed!", "HEX转BIN失败!"};
inline constexpr Words kGenerationMismatch{"Firmware version does not match!", "固件版本不匹配!"};
inline constexpr Words kEraseFailed{"Erase failed!", "擦除失败!"};
inline constexpr Words kDownloadFailed{"Download failed!", "下载失败!"};
inline constexpr Words kVerifyFailed{"Verification failed!", "校验失败!"};
inline constexpr Words kEndFailed{"Failed to end the download process!", "结束下载流程失败!"};
// An ImageLength that reaches past ImageBuffer would make the conversion or
// the programming read beyond it; refused before the device is touched.
inline constexpr Words kImageTooLong{"Firmware image length out of range!", "固件长度超出范围!"};
// A start address off the 16-byte grid, or an image that runs past the last
// address a block frame can name, would be written somewhere else (a wrapped
// address lands in the boot area); refused before the device is touched.
inline constexpr Words kImageAddressOutOfRange{"Firmware image address out of range!",
                                               "固件地址超出范围!"};

// Worker: numbered failures ("Err#1" image load, "Err#2" sequence).
inline constexpr Words kKeyboardALoadFailed{"Firmware upgrade unsuccessful![Err#1]",
                                            "键盘A固件升级失败[Err#1]!"};
inline constexpr Words kKeyboardAUpgradeFailed{"Firmware upgrade unsuccessful![Err#2]",
                                               "键盘A固件升级失败[Err#2]!"};
inline constexpr Words kKeyboardBLoadFailed{"FirmwareB upgrade unsuccessful![Err#1]",
                                            "键盘B固件升级失败[Err#1]!"};
inline constexpr Words kKeyboardBUpgradeFailed{"FirmwareB upgrade unsuccessful![Err#2]",
                                               "键盘B固件升级失败[Err#2]!"};
inline constexpr Words kDongleLoadFailed{"Dongle firmware update unsuccessfu![Err#1]",
                                         "Dongle固件升级失败[Err#1]!"};
inline constexpr Words kDongleUpgradeFailed{"Dongle firmware update unsuccessfu![Err#2]",
                                            "Dongle固件升级失败[Err#2]!"};

// The Windows window before it exists: the system's common controls (the
// progress bar's class) could not be loaded.
inline constexpr Words kCommonControlsMissing{
    "The system's common controls (comctl32.dll) could not be loaded.",
    "无法加载系统的通用控件 (comctl32.dll)。"};

inline constexpr Words kStatusFailed{"Upgrade failed", "升级失败"};
inline constexpr Words kStatusSucceeded{"Upgrade successful", "升级成功"};

inline constexpr Words kKeyboardATag{"[Firmware]", "[键盘A]"};
inline constexpr Words kKeyboardBTag{"[FirmwareB]", "[键盘B]"};
inline constexpr Words kDongleTag{"[Dongle]", "[Dongle]"};
inline constexpr Words kSucceeded{"[Upgrade successful! please click ok and close the tool]",
                                  "固件下载成功!"};

// The language is looked up at the moment of use: a package load on the
// worker's thread may change it between two messages of one run.
inline const char* Pick(const PackageState& state, const Words& words) {
  return InLanguage(words, state.UiLanguage.load() != 0);
}

// A failure of the engine: caption "Error", in the language now in force.
inline UserMessage Failure(const PackageState& state, const Words& words) {
  const bool chinese = state.UiLanguage.load() != 0;
  return UserMessage{InLanguage(words, chinese), kCaptionError, chinese};
}

}  // namespace msg
}  // namespace kez
