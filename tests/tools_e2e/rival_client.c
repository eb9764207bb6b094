/* Another program on the bus while kez-iaptool upgrades: searches the
 * package's device under both its identifier pairs, over and over, and erases
 * whatever it gets. It erases only once it has seen the device in use (it is
 * inside the tool's run) and only while the tool's output does not yet hold
 * MARKER (the line the tool writes when its last target has ended). Says what
 * it saw on stdout; ends when STOP_FILE appears (bounded).
 *   rival_client CHIP VID1 PID1 VID2 PID2 TOOL_OUTPUT MARKER STOP_FILE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "McuProgramIAP.h"
#include "McuProgramIAPExt.h"

static int FileHolds(const char* path, const char* text) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return 0;
  static char content[1 << 20];
  const size_t length = fread(content, 1, sizeof content - 1, file);
  fclose(file);
  content[length] = '\0';
  return strstr(content, text) != NULL;
}

int main(int argc, char** argv) {
  if (argc != 9) return 2;
  const uint8_t chip = (uint8_t)strtoul(argv[1], NULL, 0);
  uint16_t ids[2][2];
  for (int k = 0; k < 4; ++k) ids[k / 2][k % 2] = (uint16_t)strtoul(argv[2 + k], NULL, 0);
  long inUse = 0, got = 0;
  long lastHolder = -1;
  struct stat st;
  /* Bounded: a test that never says stop must not leave this behind. */
  for (int i = 0; i < 20000 && stat(argv[8], &st) != 0; ++i) {
    for (int pair = 0; pair < 2; ++pair) {
      const int found = McuProgramIAP_SearchDevChipType(chip, ids[pair][0], ids[pair][1]);
      if (found != 0) {
        ++got;
        if (inUse > 0 && !FileHolds(argv[6], argv[7])) {
          const int erased = McuProgramIAP_Erase(0x1000, 1);
          printf("erased %d\n", erased);
        } else {
          printf("got\n");
        }
        McuProgramIAP_CloseDevice();
      } else if (IapExt_LastSearchOutcome() == IAPEXT_SEARCH_IN_USE) {
        ++inUse;
        const long holder = IapExt_LastSearchHolderPid();
        if (holder != lastHolder) printf("in use %ld\n", holder);
        lastHolder = holder;
      }
      fflush(stdout);
    }
    usleep(5 * 1000);
  }
  printf("end in use %ld got %ld\n", inUse, got);
  return 0;
}
