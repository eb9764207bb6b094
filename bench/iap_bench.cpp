// How much the device library adds to a raw report exchange: programs a
// 64 KiB image into iap-devsim running as its own process, then runs the same
// number of 65-byte write + read exchanges on a socket pair with an echoing
// peer thread, and prints the library's time per block over the raw round
// trip.
//
//   iap_bench PATH_TO_IAP_DEVSIM [REPETITIONS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "iap_round_trip.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_IAP_DEVSIM [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const bench::RoundTripFigures f = bench::MeasureRoundTrip(argv[1], repetitions);
  if (!f.ok) {
    std::fprintf(stderr, "iap-devsim did not start, or a pass failed\n");
    return 1;
  }
  std::printf("image %zu bytes, %zu blocks, %d repetitions (medians)\n", bench::kRoundTripImageSize,
              bench::kRoundTripBlocks, repetitions);
  const bool best = false;
  std::printf("library, iap-devsim in another process: %8.2f us per block  (%.1f ms per image)\n",
              f.LibraryPerBlock(best) * 1e6,
              f.LibraryPerBlock(best) * bench::kRoundTripBlocks * 1e3);
  std::printf("the same frames to iap-devsim, no library: %6.2f us per block\n",
              f.DevicePerBlock(best) * 1e6);
  std::printf("raw 65-byte round trip, echo thread:    %8.2f us\n", f.RawPerExchange(best) * 1e6);
  std::printf("ratio library / raw:                     %8.2f\n",
              f.LibraryPerBlock(best) / f.RawPerExchange(best));
  return 0;
}
