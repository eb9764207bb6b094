/*
 * McuProgramIAP — in-application programming of the keyboards and the dongle
 * over USB HID. Plain C interface; all functions work on the one device link
 * that the last successful search opened. Results are 1 for success and 0 for
 * failure unless stated otherwise. The library serves one caller at a time.
 */
#ifndef MCU_PROGRAM_IAP_H
#define MCU_PROGRAM_IAP_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(MCUPROGRAMIAP_BUILD)
#define MCUPROGRAMIAP_API __declspec(dllexport)
#else
#define MCUPROGRAMIAP_API __declspec(dllimport)
#endif
#else
#define MCUPROGRAMIAP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Device information record: 8 bytes, filled by McuProgramIAP_GetDevInfo. */
typedef struct DeviceInfo {
  uint32_t InfoLong;   /* reply bytes 3-6, little-endian */
  uint16_t InfoShort;  /* reply bytes 7-8, little-endian */
  uint8_t ChipCode[2]; /* reply bytes 9-10; ChipCode[0] is the chip type */
} DeviceInfo;

/* Opens the first interface 4 of 05AC:024F (blocking transfers); 1 found, 0 none. */
MCUPROGRAMIAP_API int McuProgramIAP_SearchDev(void);
/* Opens the first interface 4 of vid:pid (blocking transfers); 1 found, 0 none. */
MCUPROGRAMIAP_API int McuProgramIAP_SearchDevEx(uint16_t vid, uint16_t pid);
/* Opens the first interface 4 of vid:pid with 65-byte reports that identifies itself and reports
 * chip type `chip` (time-limited transfers). */
MCUPROGRAMIAP_API int McuProgramIAP_SearchDevChipType(uint8_t chip, uint16_t vid, uint16_t pid);
/* Opens the first interface 4 of any device (time-limited transfers); 1 found, 0 none. */
MCUPROGRAMIAP_API int McuProgramIAP_SearchDevDe(void);
/* Opens the first interface `interfaceIndex` + 1 of any device (0..6), or the first interface at
 * all (7 and up); blocking transfers. */
MCUPROGRAMIAP_API int McuProgramIAP_SearchDevEnp(uint8_t interfaceIndex);
/* Opens the first interface 4 whose product string can be read; fills `name` (UTF-8,
 * zero-terminated, within `capacity` bytes), `vid` and `pid`; outputs untouched on 0. */
MCUPROGRAMIAP_API int McuProgramIAP_SearchDevDeGet(char* name, uint32_t capacity, uint16_t* vid,
                                                   uint16_t* pid);
/* Closes the device link if one is open; otherwise does nothing. */
MCUPROGRAMIAP_API void McuProgramIAP_CloseDevice(void);

/* Identification with the tool's text (after an 800 ms pause): the device's value 1..255, 0 on
 * failure. */
MCUPROGRAMIAP_API int McuProgramIAP_GetFirmwareCnt(void);
/* Identification with the customer text (after an 800 ms pause): the device's value 1..255, 0 on
 * failure. */
MCUPROGRAMIAP_API int McuProgramIAP_GetFirmwareCnt_KEZ(void);
/* Reads the device information for `selector` (1 dongle, 2 keyboard A, 3 keyboard B) into `info`;
 * `info` untouched on 0. */
MCUPROGRAMIAP_API int McuProgramIAP_GetDevInfo(uint8_t selector, DeviceInfo* info);
/* Erases `count` units from flash byte address `address`; sets progress to 0 on entry and 10 after
 * a judged reply. */
MCUPROGRAMIAP_API int McuProgramIAP_Erase(uint16_t address, uint16_t count);
/* Ends the download; sets progress to 100 after a judged reply. */
MCUPROGRAMIAP_API int McuProgramIAP_End(void);
/* Restarts the device. */
MCUPROGRAMIAP_API int McuProgramIAP_Restart(void);
/* Deletes the device's stored information. */
MCUPROGRAMIAP_API int McuProgramIAP_DeleteInfo(void);
/* Returns the device's settings to their defaults. */
MCUPROGRAMIAP_API int McuProgramIAP_SetDefault(void);
/* Sets the radio channel. */
MCUPROGRAMIAP_API int McuProgramIAP_SetChannel(uint8_t channel);
/* Sets the radio power. */
MCUPROGRAMIAP_API int McuProgramIAP_SetPower(uint8_t power);
/* Sets the capacitance value. */
MCUPROGRAMIAP_API int McuProgramIAP_SetCapacitance(uint8_t capacitance);
/* Writes new USB vendor and product identifiers to the device. */
MCUPROGRAMIAP_API int McuProgramIAP_SetVIDPID(uint16_t vid, uint16_t pid);
/* Writes a descriptor block of `length` bytes (at most 61; longer is refused) of kind 0, 1 or
 * other. */
MCUPROGRAMIAP_API int McuProgramIAP_SetDevCHR(uint8_t kind, const uint8_t* data, uint8_t length);
/* Programs an image (format 1: flat binary, otherwise Intel HEX text) from flash address `address`
 * (0 means 0x1000) in 48-byte blocks. */
MCUPROGRAMIAP_API int McuProgramIAP_Program(const uint8_t* image, uint32_t length, uint8_t format,
                                            uint16_t address);
/* Sends the same blocks as McuProgramIAP_Program for the device to compare with its flash. */
MCUPROGRAMIAP_API int McuProgramIAP_Verify(const uint8_t* image, uint32_t length, uint8_t format,
                                           uint16_t address);
/* The library's progress counter, 0..100; needs no device. */
MCUPROGRAMIAP_API int McuProgramIAP_GetProgress(void);

#ifdef __cplusplus
}
#endif

#endif /* MCU_PROGRAM_IAP_H */
