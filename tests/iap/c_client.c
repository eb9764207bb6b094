/*
 * A plain C caller of libmcuprogramiap.so: includes only the public header
 * and runs the whole download against one device.
 *
 *   iap_c_client VID PID CHIP IMAGE
 *
 * Exits 0 when every step succeeded; prints the failing step otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "McuProgramIAP.h"

static int Fail(const char* step) {
  fprintf(stderr, "iap_c_client: %s failed\n", step);
  McuProgramIAP_CloseDevice();
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s VID PID CHIP IMAGE\n", argv[0]);
    return 2;
  }
  uint16_t vid = (uint16_t)strtoul(argv[1], NULL, 0);
  uint16_t pid = (uint16_t)strtoul(argv[2], NULL, 0);
  uint8_t chip = (uint8_t)strtoul(argv[3], NULL, 0);

  FILE* file = fopen(argv[4], "rb");
  if (file == NULL) return Fail("opening the image");
  static uint8_t image[0x10000];
  size_t length = fread(image, 1, sizeof image, file);
  fclose(file);
  if (length == 0) return Fail("reading the image");

  /* A freshly loaded library reports no progress and needs no device for it. */
  if (McuProgramIAP_GetProgress() != 0) return Fail("progress of a fresh library");

  char name[64];
  uint16_t foundVid = 0, foundPid = 0;
  if (!McuProgramIAP_SearchDevDeGet(name, sizeof name, &foundVid, &foundPid))
    return Fail("product string search");
  if (foundVid != vid || foundPid != pid) return Fail("identifiers of the product string search");
  printf("found \"%s\" %04x:%04x\n", name, foundVid, foundPid);

  if (!McuProgramIAP_SearchDevChipType(chip, vid, pid)) return Fail("chip-type search");
  if (McuProgramIAP_GetFirmwareCnt_KEZ() == 0) return Fail("identification");
  DeviceInfo info;
  memset(&info, 0, sizeof info);
  if (!McuProgramIAP_GetDevInfo(1, &info)) return Fail("device information");
  if (info.ChipCode[0] != chip) return Fail("chip type");

  uint16_t units = (uint16_t)((length + 4095) / 4096);
  if (!McuProgramIAP_Erase(0x1000, units)) return Fail("erase");
  if (McuProgramIAP_GetProgress() != 10) return Fail("progress after erase");
  if (!McuProgramIAP_Program(image, (uint32_t)length, 1, 0x1000)) return Fail("program");
  if (McuProgramIAP_GetProgress() != 55) return Fail("progress after programming");
  if (!McuProgramIAP_Verify(image, (uint32_t)length, 1, 0x1000)) return Fail("verify");
  if (!McuProgramIAP_End()) return Fail("end");
  if (McuProgramIAP_GetProgress() != 100) return Fail("progress after end");

  McuProgramIAP_CloseDevice();
  if (McuProgramIAP_End()) return Fail("refusing commands after close");
  printf("programmed and verified %zu bytes\n", length);
  return 0;
}
