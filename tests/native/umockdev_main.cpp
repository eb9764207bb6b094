// Entry point of the tests that need umockdev's preload library: without it
// they would look at the real /sys and /dev of the machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "emulated_hid.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no testbed.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  bool mocked = false;
  {
    kez::test::EmulatedHidBus probe;
    mocked = probe.InMockEnvironment();
  }
  if (!mocked) {
    std::fprintf(stderr, "%s must run under umockdev-wrapper (LD_PRELOAD of libumockdev-preload)\n",
                 argv[0]);
    return 1;
  }
  return RUN_ALL_TESTS();
}
