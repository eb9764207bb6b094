/*
 * A C program built against the installed device library only (headers,
 * pkg-config or CMake package, shared object), as a user of the
 * libmcuprogramiap-dev package would build it.
 *
 *   install_client VID PID CHIP IMAGE
 *
 * Finds the device, erases, programs and verifies IMAGE (flat binary) from
 * 0x1000 and ends the download. Exits 0 when every step succeeded.
 */
#include <McuProgramIAP.h>
#include <McuProgramIAPExt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Fail(const char* step) {
  fprintf(stderr, "install_client: %s failed\n", step);
  McuProgramIAP_CloseDevice();
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s VID PID CHIP IMAGE\n", argv[0]);
    return 2;
  }
  const uint16_t vid = (uint16_t)strtoul(argv[1], NULL, 0);
  const uint16_t pid = (uint16_t)strtoul(argv[2], NULL, 0);
  const uint8_t chip = (uint8_t)strtoul(argv[3], NULL, 0);

  FILE* file = fopen(argv[4], "rb");
  if (file == NULL) return Fail("opening the image");
  static uint8_t image[0x10000];
  const size_t length = fread(image, 1, sizeof image, file);
  fclose(file);
  if (length == 0) return Fail("reading the image");

  /* The installed library publishes its view of the bus: the device is in it. */
  IapExtInterface entries[8];
  uint32_t count = 0;
  if (IapExt_EnumerateInterfaces(entries, sizeof entries[0], 8, &count) != IAPEXT_ENUM_OK ||
      count == 0 || entries[0].vendorId != vid || (entries[0].flags & IAPEXT_IF_CANDIDATE) == 0) {
    return Fail("enumeration");
  }
  if (!McuProgramIAP_SearchDevChipType(chip, vid, pid)) return Fail("chip-type search");
  /* The extension header is installed and its exports link. */
  printf("search outcome %d\n", IapExt_LastSearchOutcome());
  if (McuProgramIAP_GetFirmwareCnt_KEZ() == 0) return Fail("identification");
  const uint16_t units = (uint16_t)((length + 4095) / 4096);
  if (!McuProgramIAP_Erase(0x1000, units)) return Fail("erase");
  if (!McuProgramIAP_Program(image, (uint32_t)length, 1, 0x1000)) return Fail("program");
  if (!McuProgramIAP_Verify(image, (uint32_t)length, 1, 0x1000)) return Fail("verify");
  if (!McuProgramIAP_End()) return Fail("end");
  if (McuProgramIAP_GetProgress() != 100) return Fail("progress after end");
  McuProgramIAP_CloseDevice();
  printf("programmed and verified %zu bytes\n", length);
  return 0;
}
