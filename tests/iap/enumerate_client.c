/*
 * A plain C caller of IapExt_EnumerateInterfaces, against the bus that
 * tests/iap/run_enumerate_client.sh (or the Windows stage of CI) sets up with
 * iap-devsim from enumerate_devices.json:
 *   kbd    1234:5678 interface 4, 65/65, product "KEZ Board<ESC>[2J", port 1-1
 *   mouse  1234:5679 interface 0, 9/2,   no product,                port 1-2
 *   dongle 1234:5680 interface 4, 65/65, product "Dongle",           port 2-1
 *
 *   iap_enumerate_client all [HOLDER_PID]   the whole bus; dongle held by
 *                                           HOLDER_PID when given
 *   iap_enumerate_client port PORT          IAP_PORT=PORT is set: that device only
 *   iap_enumerate_client nobus              IAP_VHID_DIR names no directory
 *   iap_enumerate_client settings BUS MISSING ENV_TRACE TRACE
 *       the library's settings, made through its interface while the
 *       environment points elsewhere: IAP_VHID_DIR=MISSING (no directory),
 *       IAP_PORT at no device, IAP_TRACE=ENV_TRACE (never to be created)
 *
 * Exits 0 when every check held; prints the failing check otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"

static int failures = 0;

#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "line %d: %s failed\n", __LINE__, #cond); \
      ++failures;                                               \
    }                                                           \
  } while (0)

static const IapExtInterface* Named(const IapExtInterface* entries, uint32_t count,
                                    const char* name) {
  for (uint32_t i = 0; i < count; ++i) {
    if (strstr(entries[i].path, name) != NULL) return &entries[i];
  }
  return NULL;
}

static void CheckArguments(void) {
  IapExtInterface one;
  uint32_t count = 99;
  CHECK(IapExt_EnumerateInterfaces(&one, sizeof one, 1, NULL) == IAPEXT_ENUM_BAD_ARGUMENT);
  CHECK(IapExt_EnumerateInterfaces(&one, sizeof one - 1, 1, &count) == IAPEXT_ENUM_BAD_ARGUMENT);
  CHECK(IapExt_EnumerateInterfaces(NULL, sizeof one, 1, &count) == IAPEXT_ENUM_BAD_ARGUMENT);
  CHECK(count == 99); /* nothing was done */
}

static int All(long holderPid) {
  uint32_t count = 0;
  /* Counting only. */
  CHECK(IapExt_EnumerateInterfaces(NULL, sizeof(IapExtInterface), 0, &count) == IAPEXT_ENUM_MORE);
  CHECK(count == 3);

  /* A buffer too small: the first entries, in the bus's order, and the count. */
  IapExtInterface small[2];
  memset(small, 0xA5, sizeof small);
  CHECK(IapExt_EnumerateInterfaces(small, sizeof small[0], 1, &count) == IAPEXT_ENUM_MORE);
  CHECK(count == 3);
  CHECK(strstr(small[0].path, "dongle") != NULL);
  CHECK(((unsigned char*)&small[1])[0] == 0xA5); /* beyond the capacity: untouched */

  /* Entries of a later, larger layout: filled as far as this library knows
   * them, zero beyond. */
  enum { kExtra = 24 };
  struct Later {
    IapExtInterface known;
    unsigned char extra[kExtra];
  } later[4];
  memset(later, 0xA5, sizeof later);
  CHECK(IapExt_EnumerateInterfaces(&later[0].known, sizeof later[0], 4, &count) == IAPEXT_ENUM_OK);
  CHECK(count == 3);
  IapExtInterface entries[3];
  for (int i = 0; i < 3; ++i) {
    CHECK(later[i].known.structSize == sizeof(IapExtInterface));
    CHECK(later[i].extra[0] == 0 && later[i].extra[kExtra - 1] == 0);
    entries[i] = later[i].known;
  }

  const IapExtInterface* kbd = Named(entries, 3, "kbd");
  const IapExtInterface* mouse = Named(entries, 3, "mouse");
  const IapExtInterface* dongle = Named(entries, 3, "dongle");
  CHECK(kbd != NULL && mouse != NULL && dongle != NULL);
  if (kbd == NULL || mouse == NULL || dongle == NULL) return 1;

  const uint32_t known =
      IAPEXT_IF_OPENED | IAPEXT_IF_IDS | IAPEXT_IF_REPORTS | IAPEXT_IF_PORT | IAPEXT_IF_VIRTUAL;
  CHECK((kbd->flags & known) == known);
  CHECK(kbd->vendorId == 0x1234 && kbd->productId == 0x5678);
  CHECK(kbd->interfaceNumber == 4);
  CHECK(kbd->inputReportLength == 65 && kbd->outputReportLength == 65);
  CHECK((kbd->flags & (IAPEXT_IF_IAP_INTERFACE | IAPEXT_IF_CANDIDATE)) ==
        (IAPEXT_IF_IAP_INTERFACE | IAPEXT_IF_CANDIDATE));
  CHECK(strcmp(kbd->port, "1-1") == 0);
  /* The escape character arrives as '?'. */
  CHECK((kbd->flags & IAPEXT_IF_PRODUCT) && strcmp(kbd->product, "KEZ Board?[2J") == 0);
  CHECK(kbd->access == IAPEXT_ACCESS_OPEN && kbd->holderPid == 0);

  /* Listed although no search would keep it. */
  CHECK((mouse->flags & known) == known);
  CHECK(mouse->interfaceNumber == 0);
  CHECK(mouse->inputReportLength == 9 && mouse->outputReportLength == 2);
  CHECK((mouse->flags & (IAPEXT_IF_IAP_INTERFACE | IAPEXT_IF_CANDIDATE)) == 0);
  CHECK((mouse->flags & IAPEXT_IF_PRODUCT) == 0 && mouse->product[0] == '\0');

  CHECK(dongle->flags & IAPEXT_IF_CANDIDATE);
  if (holderPid != 0) {
    CHECK(dongle->access == IAPEXT_ACCESS_HELD);
    CHECK(dongle->holderPid == holderPid);
  } else {
    CHECK(dongle->access == IAPEXT_ACCESS_OPEN);
  }

  /* This process's own link is told apart, and the look leaves it open. */
  CHECK(McuProgramIAP_SearchDevEx(0x1234, 0x5678) == 1);
  CHECK(IapExt_EnumerateInterfaces(entries, sizeof entries[0], 3, &count) == IAPEXT_ENUM_OK);
  kbd = Named(entries, count, "kbd");
  CHECK(kbd != NULL && kbd->access == IAPEXT_ACCESS_LINKED);
  CHECK(kbd != NULL && kbd->vendorId == 0x1234 && kbd->inputReportLength == 65);
  CHECK(McuProgramIAP_GetFirmwareCnt_KEZ() != 0);
  McuProgramIAP_CloseDevice();
  return 0;
}

static long LinesIn(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  long lines = 0;
  for (int c = fgetc(f); c != EOF; c = fgetc(f)) lines += c == '\n';
  fclose(f);
  return lines;
}

static uint32_t Count(int expected) {
  IapExtInterface entries[4];
  uint32_t count = 99;
  CHECK(IapExt_EnumerateInterfaces(entries, sizeof entries[0], 4, &count) == expected);
  return count;
}

static void Settings(const char* bus, const char* missing, const char* envTrace,
                     const char* trace) {
  /* Before any other call: IAP_TRACE's file is never opened. */
  CHECK(IapExt_SetTraceFile(trace) == 1);
  CHECK(Count(IAPEXT_ENUM_NO_BUS) == 0);

  /* The bus set, the environment's port still in force; then the scope set. */
  CHECK(IapExt_SetBusDirectory(bus) == 1);
  CHECK(Count(IAPEXT_ENUM_OK) == 0);
  CHECK(IapExt_SetPortScope("2-1") == 1);
  IapExtInterface one;
  uint32_t count = 0;
  CHECK(IapExt_EnumerateInterfaces(&one, sizeof one, 1, &count) == IAPEXT_ENUM_OK);
  CHECK(count == 1 && strcmp(one.port, "2-1") == 0);
  CHECK(IapExt_SetPortScope(NULL) == 1);
  CHECK(Count(IAPEXT_ENUM_OK) == 3);

  /* An open link outlives a change of scope; the next search obeys it. */
  CHECK(McuProgramIAP_SearchDevEx(0x1234, 0x5678) == 1);
  CHECK(IapExt_SetPortScope("2-1") == 1);
  CHECK(McuProgramIAP_GetFirmwareCnt_KEZ() != 0);
  CHECK(McuProgramIAP_SearchDevEx(0x1234, 0x5678) == 0);
  CHECK(IapExt_SetPortScope("") == 1);
  CHECK(McuProgramIAP_SearchDevEx(0x1234, 0x5678) == 1);
  McuProgramIAP_CloseDevice();

  /* Off: the file holds what was traced, and nothing more comes. */
  CHECK(IapExt_SetTraceFile(NULL) == 1);
  const long traced = LinesIn(trace);
  CHECK(traced > 0);
  CHECK(McuProgramIAP_SearchDevEx(0x1234, 0x5678) == 1);
  CHECK(McuProgramIAP_GetFirmwareCnt_KEZ() != 0);
  McuProgramIAP_CloseDevice();
  CHECK(LinesIn(trace) == traced);
  /* A directory is no trace: refused, and the trace stays off. */
  CHECK(IapExt_SetTraceFile(bus) == 0);
  CHECK(IapExt_TraceError() == 0);
  CHECK(IapExt_SetTraceFile(trace) == 1);
  CHECK(McuProgramIAP_SearchDevEx(0x1234, 0x5678) == 1);
  CHECK(McuProgramIAP_GetFirmwareCnt_KEZ() != 0);
  McuProgramIAP_CloseDevice();
  CHECK(IapExt_SetTraceFile(NULL) == 1);
  CHECK(LinesIn(trace) > traced);

  /* A bus directory that is not there finds no bus, never the system's devices. */
  CHECK(IapExt_SetBusDirectory(missing) == 1);
  CHECK(Count(IAPEXT_ENUM_NO_BUS) == 0);
  CHECK(McuProgramIAP_SearchDevEx(0x1234, 0x5678) == 0);
  CHECK(IapExt_LastSearchOutcome() == IAPEXT_SEARCH_NO_BUS);
  CHECK(LinesIn(envTrace) == -1);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s all [HOLDER_PID] | port PORT | nobus | settings BUS MISSING "
            "ENV_TRACE TRACE\n",
            argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "settings") == 0 && argc > 5) {
    Settings(argv[2], argv[3], argv[4], argv[5]);
    if (failures != 0) return 1;
    printf("settings: every check held\n");
    return 0;
  }
  CheckArguments();
  IapExtInterface entries[4];
  uint32_t count = 99;
  if (strcmp(argv[1], "all") == 0) {
    All(argc > 2 ? strtol(argv[2], NULL, 10) : 0);
  } else if (strcmp(argv[1], "port") == 0 && argc > 2) {
    CHECK(IapExt_EnumerateInterfaces(entries, sizeof entries[0], 4, &count) == IAPEXT_ENUM_OK);
    CHECK(count == 1);
    CHECK(count < 1 || strcmp(entries[0].port, argv[2]) == 0);
  } else if (strcmp(argv[1], "nobus") == 0) {
    CHECK(IapExt_EnumerateInterfaces(entries, sizeof entries[0], 4, &count) == IAPEXT_ENUM_NO_BUS);
    CHECK(count == 0);
  } else {
    return 2;
  }
  if (failures != 0) return 1;
  printf("enumeration %s: every check held\n", argv[1]);
  return 0;
}
