/* Another program on the same bus: searches with the chip-type search, says
 * how it went, and keeps its link until the file named by its fourth argument
 * appears; then closes the link and lingers, so that the closing alone (not
 * the end of the process) is what gives the device back. With a PORT it
 * holds the device there first, closes its link right after the search and
 * gives the hold back instead when the file appears.
 *   claim_holder CHIP VID PID RELEASE_FILE [PORT] */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const char* port = argc == 6 ? argv[5] : NULL;
  const uint8_t chip = (uint8_t)strtoul(argv[1], NULL, 0);
  const uint16_t vid = (uint16_t)strtoul(argv[2], NULL, 0);
  const uint16_t pid = (uint16_t)strtoul(argv[3], NULL, 0);
  long holder = 0;
  const int hold = port != NULL ? IapExt_HoldDevice(port, &holder) : -1;
  const int found = McuProgramIAP_SearchDevChipType(chip, vid, pid);
  if (port != NULL) {
    McuProgramIAP_CloseDevice();
    printf("hold %d holder %ld ", hold, holder);
  }
  printf("search %d outcome %d pid %ld\n", found, IapExt_LastSearchOutcome(), (long)getpid());
  fflush(stdout);
  struct stat st;
  /* Bounded: a test that never releases must not leave this behind. */
  for (int i = 0; i < 600 && stat(argv[4], &st) != 0; ++i) usleep(50 * 1000);
  if (port != NULL) {
    IapExt_ReleaseDevice();
  } else {
    McuProgramIAP_CloseDevice();
  }
  printf("closed\n");
  fflush(stdout);
  for (int i = 0; i < 600; ++i) usleep(50 * 1000);
  return 0;
}
