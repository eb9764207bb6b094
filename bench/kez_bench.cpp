// kez-bench: the project's speed figures in one run, each as a ratio against
// a floor measured in the same run on this machine (1.00 = as fast as the
// floor; lower is better):
//   1. HexToBin on a generated Intel HEX text with 2 MiB of data (CR LF)
//      against binutils' objcopy -I ihex -O binary on the same file;
//   2. Unscramble of a 2,097,152-byte buffer against a plain copy of it;
//   3. the device library's time per programmed block into iap-devsim (its
//      own process) against a raw 65-byte report round trip;
//   4. the whole simulated upgrade of the sample package (kez-iaptool upgrade
//      against iap-devsim, both as processes) against its protocol floor: the
//      pauses the protocol prescribes plus one raw round trip per exchange;
//   5. kez-iaptool upgrade --all with 1, 16 and 32 simulated devices
//      (--devices): the wall time of each against the first (the pauses of
//      all devices must overlap), the CPU time, and the peak memory of the
//      tool with its children (RSS and PSS) and of the simulator, per extra
//      device; every run's exit status, final result event and flash dumps
//      are checked;
//   6. a shift of kez-iaptool upgrade --watch: 200 devices (--arrivals)
//      plugged in and out on 8 ports, every 5th failing, sampling the watch's
//      memory, descriptors and threads, which must stay flat.
//
//   kez-bench [--devsim PATH] [--iaptool PATH] [--package PATH] [--objcopy PATH]
//             [--only hex|unscramble|block|upgrade|many|watch] [--devices 1,16,32]
//             [--rounds N] [--arrivals N] [--ports N] [--fail-every N] [--smoke]
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_tree.h"
#include "iap_round_trip.h"
#include "hex_to_bin.h"
#include "package_header.h"
#include "resources.h"
#include "unscramble.h"
#include "targets.h"
#include "upgrade_target.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct Paths {
  std::string devsim = KEZ_BENCH_DEVSIM;
  std::string iaptool = KEZ_BENCH_IAPTOOL;
  std::string package = KEZ_BENCH_PACKAGE;
  std::string objcopy = "objcopy";
};

// ---- 1. Intel HEX to binary ----------------------------------------------------

constexpr std::size_t kHexDataSize = 0x200000;
// HexToBin takes texts of at most its 2 MiB work area, and 2 MiB of data is
// about 5.9 MB of text: it converts the file as four texts of 512 KiB of data
// each, every one opened by its own extended address record and closed by an
// end-of-file record.
constexpr std::size_t kHexSectionData = 0x80000;
constexpr std::uint32_t kHexBase = 0x08000000;  // where MCU flash images are linked

void AppendHexByte(std::string& text, std::uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  text.push_back(kDigits[b >> 4]);
  text.push_back(kDigits[b & 15]);
}

void AppendRecord(std::string& text, std::uint8_t type, std::uint16_t offset,
                  std::span<const std::uint8_t> data) {
  std::uint8_t sum =
      static_cast<std::uint8_t>(data.size() + (offset >> 8) + (offset & 0xFF) + type);
  text.push_back(':');
  AppendHexByte(text, static_cast<std::uint8_t>(data.size()));
  AppendHexByte(text, static_cast<std::uint8_t>(offset >> 8));
  AppendHexByte(text, static_cast<std::uint8_t>(offset & 0xFF));
  AppendHexByte(text, type);
  for (std::uint8_t b : data) {
    AppendHexByte(text, b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  AppendHexByte(text, static_cast<std::uint8_t>(0x100 - sum));
  text += "\r\n";
}

const std::string kEofRecord = ":00000001FF\r\n";

struct HexFile {
  std::string text;
  std::vector<std::string> sections;  // what HexToBin converts, in order
};

// 16-byte data records, as objcopy writes them, with an extended linear
// address record at every 64 KiB.
HexFile MakeHexFile(const std::vector<std::uint8_t>& data) {
  HexFile hex;
  hex.text.reserve(data.size() / 16 * 45 + 4096);
  std::vector<std::size_t> starts;
  for (std::size_t off = 0; off < data.size(); off += 16) {
    const std::uint32_t address = kHexBase + static_cast<std::uint32_t>(off);
    if (off % 0x10000 == 0) {
      if (off % kHexSectionData == 0) starts.push_back(hex.text.size());
      const std::uint8_t upper[2] = {static_cast<std::uint8_t>(address >> 24),
                                     static_cast<std::uint8_t>(address >> 16)};
      AppendRecord(hex.text, 4, 0, upper);
    }
    AppendRecord(hex.text, 0, static_cast<std::uint16_t>(address & 0xFFFF),
                 std::span<const std::uint8_t>(data.data() + off,
                                               std::min<std::size_t>(16, data.size() - off)));
  }
  const std::size_t eof = hex.text.size();
  hex.text += kEofRecord;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : eof;
    hex.sections.push_back(hex.text.substr(starts[k], end - starts[k]) + kEofRecord);
  }
  return hex;
}

bool BenchHex(const Paths& paths) {
  std::printf("1. Intel HEX to binary\n");
  std::vector<std::uint8_t> data(kHexDataSize);
  std::uint32_t x = 0x12345678;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const HexFile hex = MakeHexFile(data);
  TempDir dir;
  if (!dir.Ok()) return false;
  const fs::path hexFile = dir.Path() / "image.hex";
  const fs::path binFile = dir.Path() / "image.bin";
  std::ofstream(hexFile, std::ios::binary)
      .write(hex.text.data(), static_cast<std::streamsize>(hex.text.size()));

  // objcopy: best of several runs, and its start-up alone for reference.
  std::vector<double> objcopyRuns, startupRuns;
  for (int r = 0; r < 7; ++r) {
    auto t =
        TimeRun({paths.objcopy, "-I", "ihex", "-O", "binary", hexFile.string(), binFile.string()},
                {}, dir.Path(), milliseconds(60000));
    if (!t) {
      std::printf("   objcopy failed: %s\n", ReadText(dir.Path() / "run.err").c_str());
      return false;
    }
    objcopyRuns.push_back(*t);
    if (auto s = TimeRun({paths.objcopy, "--version"}, {}, dir.Path(), milliseconds(60000)))
      startupRuns.push_back(*s);
  }
  if (ReadBytes(binFile) != data) {
    std::printf("   objcopy's output differs from the data\n");
    return false;
  }

  std::vector<std::uint8_t> work(kez::kHexWorkAreaSize);
  std::vector<std::uint8_t> image(kHexDataSize);
  std::vector<double> passes;
  for (int r = 0; r < 15; ++r) {
    double seconds = 0;
    for (std::size_t k = 0; k < hex.sections.size(); ++k) {
      const std::string& s = hex.sections[k];
      std::uint32_t end = 0, lowest = 0;
      const auto start = Clock::now();
      const int ok = kez::HexToBin(reinterpret_cast<const std::uint8_t*>(s.data()),
                                   static_cast<std::uint32_t>(s.size()), work.data(), end, lowest);
      seconds += Seconds(start, Clock::now());
      if (ok != 1 || end - lowest != kHexSectionData) {
        std::printf("   HexToBin refused section %zu\n", k);
        return false;
      }
      std::memcpy(image.data() + k * kHexSectionData, work.data() + lowest, kHexSectionData);
    }
    passes.push_back(seconds);
  }
  if (image != data) {
    std::printf("   HexToBin's output differs from the data\n");
    return false;
  }

  const double objcopy = Best(objcopyRuns);
  const double startup = Best(startupRuns);
  const double ours = Best(passes);
  std::printf("   text: %zu characters for %zu data bytes (16-byte records, CR LF)\n",
              hex.text.size(), data.size());
  std::printf("   objcopy -I ihex -O binary (best of %zu)   %8.2f ms   (start-up alone %.2f ms)\n",
              objcopyRuns.size(), objcopy * 1e3, startup * 1e3);
  std::printf("   HexToBin, %zu texts (best of %zu)          %8.2f ms   (%.0f MB/s of text)\n",
              hex.sections.size(), passes.size(), ours * 1e3, hex.text.size() / ours / 1e6);
  std::printf("   ratio HexToBin / objcopy                  %8.3f\n", ours / objcopy);
  if (objcopy > startup) {
    std::printf("   ratio against objcopy without start-up    %8.3f\n", ours / (objcopy - startup));
  }
  return true;
}

// ---- 2. Unscramble ---------------------------------------------------------------

bool BenchUnscramble() {
  std::printf("2. Unscramble of %zu bytes\n", kez::kImageBufferSize);
  std::vector<std::uint8_t> source(kez::kImageBufferSize), target(kez::kImageBufferSize);
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<std::uint8_t>(i * 131 + 7);
  volatile std::uint8_t sink = 0;
  std::vector<double> copies, unscrambles;
  for (int r = 0; r < 60; ++r) {
    auto start = Clock::now();
    std::memcpy(target.data(), source.data(), target.size());
    copies.push_back(Seconds(start, Clock::now()));
    sink = sink + target[static_cast<std::size_t>(r) * 977];
    start = Clock::now();
    kez::Unscramble(target);
    unscrambles.push_back(Seconds(start, Clock::now()));
    sink = sink + target[static_cast<std::size_t>(r) * 1013];
  }
  // The transform is its own inverse.
  kez::Unscramble(target);
  if (target != source) {
    std::printf("   Unscramble twice did not give the buffer back\n");
    return false;
  }
  const double copy = Best(copies);
  const double ours = Best(unscrambles);
  std::printf("   memcpy (best of %zu)                       %8.1f us   (%.1f GB/s)\n",
              copies.size(), copy * 1e6, kez::kImageBufferSize / copy / 1e9);
  std::printf("   Unscramble in place (best of %zu)          %8.1f us   (%.1f GB/s)\n",
              unscrambles.size(), ours * 1e6, kez::kImageBufferSize / ours / 1e9);
  std::printf("   ratio Unscramble / memcpy                 %8.3f\n", ours / copy);
  return true;
}

// ---- 3. Per block ------------------------------------------------------------------

bool BenchPerBlock(const Paths& paths, RoundTripFigures& figures) {
  std::printf("3. Programming, per 48-byte block\n");
  figures = MeasureRoundTrip(paths.devsim, 15);
  if (!figures.ok) {
    std::printf("   iap-devsim did not start, or a pass failed\n");
    return false;
  }
  std::printf("   library into iap-devsim, %zu blocks (best of %d)  %7.2f us per block\n",
              kRoundTripBlocks, figures.repetitions, figures.LibraryPerBlock(true) * 1e6);
  std::printf("   the same frames to iap-devsim, no library %8.2f us per block\n",
              figures.DevicePerBlock(true) * 1e6);
  std::printf("   raw 65-byte round trip, echo thread       %8.2f us\n",
              figures.RawPerExchange(true) * 1e6);
  std::printf("   ratio library / raw                       %8.3f\n",
              figures.LibraryPerBlock(true) / figures.RawPerExchange(true));
  std::printf("   ratio library / the device's own share    %8.3f\n",
              figures.LibraryPerBlock(true) / figures.DevicePerBlock(true));
  return true;
}

// ---- 4. Whole upgrade -----------------------------------------------------------

// The pause before a reply is read, as the protocol prescribes: none for
// program and verify blocks, 1 ms for the plain commands, 800 ms before each
// identification frame, and by erase count for the erase.
constexpr double kIdentifyPauseMs = 800;
constexpr double kReplyPauseMs = 1;
double ErasePauseMs(std::uint16_t count) { return count <= 48 ? (count / 16) * 300.0 : 1200.0; }

struct TargetFloor {
  const char* name;
  std::uint8_t selector = 0;
  std::uint32_t startAddress = 0;  // where the flash holds the image
  std::vector<std::uint8_t> flat;  // what the device is sent
  std::uint32_t imageLength = 0;
  std::uint16_t eraseCount = 0;
  std::size_t blocks = 0;
  double pausesMs = 0;
  std::size_t exchanges = 0;
};

// What the sample package asks of the device, target by target, in the
// worker's order.
std::optional<std::vector<TargetFloor>> UpgradeFloor() {
  const kez::ResourceProvider& resources = kez::EmbeddedResources();
  auto unscrambled = [&](int id) -> std::optional<std::vector<std::uint8_t>> {
    const auto bytes = resources.Find(id);
    if (!bytes || bytes->size() > kez::kImageBufferSize) return std::nullopt;
    std::vector<std::uint8_t> buffer(kez::kImageBufferSize, 0);
    std::copy(bytes->begin(), bytes->end(), buffer.begin());
    kez::Unscramble(buffer);
    return buffer;
  };
  const auto package = unscrambled(kez::kPackageResourceId);
  if (!package) return std::nullopt;
  const auto header = kez::ReadHeader(*package);
  if (!header || !header->HasMagic()) return std::nullopt;

  std::vector<TargetFloor> floors;
  std::vector<std::uint8_t> work(kez::kHexWorkAreaSize);
  for (const kez::TargetInfo& target : kez::kTargets) {
    if ((header->targets & target.packageBit) == 0) continue;
    const auto image = unscrambled(target.resourceId);
    if (!image) return std::nullopt;
    const auto slot = kez::ReadHeader(*image);
    if (!slot) return std::nullopt;
    const std::span<const std::uint8_t> data = kez::ImageDataOf(*image);
    TargetFloor t;
    t.name = target.label;
    t.selector = kez::TargetSelector(target);
    t.startAddress = kez::EffectiveStartAddress(slot->startAddress);
    if (slot->IsBinaryImage()) {
      t.flat.assign(data.begin(), data.end());
    } else {
      std::uint32_t end = 0, lowest = 0;
      if (kez::HexToBin(data.data(), static_cast<std::uint32_t>(data.size()), work.data(), end,
                        lowest) != 1) {
        return std::nullopt;
      }
      t.flat.assign(work.begin() + lowest, work.begin() + end);
    }
    t.imageLength = static_cast<std::uint32_t>(t.flat.size());
    t.eraseCount = kez::EraseCount(t.imageLength);
    t.blocks = ((t.imageLength + 3u) / 4u * 4u + 47u) / 48u;
    // The chip-type search identifies and asks for information, the engine
    // does both again; then erase, the program blocks, the information once
    // more (the device must still have this target selected), the verify
    // blocks, end.
    t.pausesMs = 2 * (kIdentifyPauseMs + kReplyPauseMs) + 2 * kReplyPauseMs +
                 ErasePauseMs(t.eraseCount) + kReplyPauseMs + kReplyPauseMs;
    t.exchanges = 2 + 2 + 1 + t.blocks + 1 + t.blocks + 1;
    floors.push_back(t);
  }
  return floors;
}

// The tool's own cost beside its wall time: CPU seconds and minor page
// faults, which the load of other programs on the machine hardly moves.
struct RunCost {
  double seconds = 0;
  double cpuSeconds = 0;
  long minorFaults = 0;
};

double CpuSeconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a program to its end; its cost is what the children this process
// reaped meanwhile used (the simulator is reaped only later).
std::optional<RunCost> CostOfRun(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, const fs::path& dir) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto t = TimeRun(argv, env, dir, milliseconds(120000));
  ::getrusage(RUSAGE_CHILDREN, &after);
  if (!t) return std::nullopt;
  return RunCost{*t, CpuSeconds(after) - CpuSeconds(before), after.ru_minflt - before.ru_minflt};
}

bool BenchUpgrade(const Paths& paths, double rawExchangeSeconds, int runs) {
  std::printf(
      "4. Whole simulated upgrade of the sample package (kez-iaptool upgrade, iap-devsim)\n");
  const auto floors = UpgradeFloor();
  if (!floors) {
    std::printf("   the embedded sample package cannot be read\n");
    return false;
  }
  double pausesMs = 0;
  std::size_t exchanges = 0;
  for (const TargetFloor& t : *floors) {
    std::printf(
        "   %-10s image %6u bytes, erase count %3u, %4zu blocks: pauses %7.0f ms, %4zu exchanges\n",
        t.name, t.imageLength, t.eraseCount, t.blocks, t.pausesMs, t.exchanges);
    pausesMs += t.pausesMs;
    exchanges += t.exchanges;
  }
  const double floorSeconds = pausesMs / 1e3 + exchanges * rawExchangeSeconds;

  TempDir dir;
  if (!dir.Ok()) return false;
  std::vector<double> wall, cpu;
  std::vector<double> faults;
  {
    Devsim devsim(paths.devsim, dir.Path(),
                  {"--package", paths.package, "--pair", "primary", "--log",
                   (dir.Path() / "frames.log").string()});
    if (!devsim.Ready()) {
      std::printf("   iap-devsim did not start: %s\n", ReadText(dir.Path() / "devsim.err").c_str());
      return false;
    }
    for (int r = 0; r < runs; ++r) {
      const auto cost =
          CostOfRun({paths.iaptool, "upgrade"},
                    {"IAP_VHID_DIR=" + devsim.Bus().string(), "LC_ALL=C", "LANG=C"}, dir.Path());
      if (!cost) {
        std::printf("   the upgrade failed:\n%s%s", ReadText(dir.Path() / "run.out").c_str(),
                    ReadText(dir.Path() / "run.err").c_str());
        return false;
      }
      wall.push_back(cost->seconds);
      cpu.push_back(cost->cpuSeconds);
      faults.push_back(static_cast<double>(cost->minorFaults));
    }
  }
  std::size_t logged = 0;
  {
    std::istringstream lines(ReadText(dir.Path() / "frames.log"));
    for (std::string line; std::getline(lines, line);) ++logged;
  }
  std::printf("   protocol floor: pauses %.0f ms + %zu exchanges x %.2f us = %.3f s\n", pausesMs,
              exchanges, rawExchangeSeconds * 1e6, floorSeconds);
  std::printf("   frames the device received per run: %zu (expected %zu)\n", logged / runs,
              exchanges);
  std::printf("   kez-iaptool upgrade, whole process: best %.3f s, median %.3f s (%d runs)\n",
              Best(wall), Median(wall), runs);
  std::printf("   its CPU time (median) %.1f ms, minor page faults %.0f\n", Median(cpu) * 1e3,
              Median(faults));
  std::printf("   ratio upgrade / floor (best)              %8.3f   (%.0f ms above the floor)\n",
              Best(wall) / floorSeconds, (Best(wall) - floorSeconds) * 1e3);
  return logged == exchanges * static_cast<std::size_t>(runs);
}

// ---- 5. Many devices at once ----------------------------------------------------

// The last line of a --json stream: the run's final result event.
std::optional<nlohmann::json> FinalEvent(const fs::path& out) {
  const std::string text = ReadText(out);
  std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return std::nullopt;
  const std::size_t start = text.rfind('\n', end);
  auto event = nlohmann::json::parse(
      text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1)), nullptr,
      false);
  if (event.is_discarded() || !event.is_object() || event.value("event", "") != "result") {
    return std::nullopt;
  }
  return event;
}

// Every device's flash, as iap-devsim dumped it when it ended, holds each
// target's image from its start address. Returns the devices that do not.
int DevicesNotFlashed(const fs::path& dumps, int devices, const std::string& hub,
                      const std::vector<TargetFloor>& floors) {
  int wrong = 0;
  for (int i = 1; i <= devices; ++i) {
    bool ok = true;
    for (const TargetFloor& t : floors) {
      const std::vector<std::uint8_t> flash =
          ReadBytes(dumps / ("primary-" + hub + "." + std::to_string(i) + "." +
                             std::to_string(t.selector) + ".bin"));
      ok = ok && flash.size() >= t.startAddress + t.flat.size() &&
           std::equal(t.flat.begin(), t.flat.end(), flash.begin() + t.startAddress);
    }
    wrong += ok ? 0 : 1;
  }
  return wrong;
}

struct ManyRun {
  RunCost cost;
  Memory tool;       // the tool and its children, at their peak
  Memory simulator;  // iap-devsim, at its peak
};

// One run against a fresh simulator with `devices` devices: `upgrade --all
// --json` (or, with `single`, one plain `upgrade --json`). Checks the exit
// status, the final result event and every device's flash.
std::optional<ManyRun> RunMany(const Paths& paths, const std::vector<TargetFloor>& floors,
                               const fs::path& dir, int devices, bool single, bool sampleMemory) {
  const std::string hub = "5-1";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path dumps = dir / "flash";
  ManyRun run;
  std::optional<nlohmann::json> result;
  {
    Devsim devsim(paths.devsim, dir,
                  {"--package", paths.package, "--count", std::to_string(devices), "--port", hub,
                   "--dump-flash", dumps.string()});
    if (!devsim.Ready()) {
      std::printf("   iap-devsim did not start: %s\n", ReadText(dir / "devsim.err").c_str());
      return std::nullopt;
    }
    std::vector<std::string> argv{paths.iaptool, "upgrade", "--json"};
    if (!single) argv.push_back("--all");
    const std::vector<std::string> env{"IAP_VHID_DIR=" + devsim.Bus().string(),
                                       "IAP_PORT=", "LC_ALL=C", "LANG=C"};
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto start = Clock::now();
    Child child(argv, env, dir / "run.out", dir / "run.err");
    if (!child.Started()) return std::nullopt;
    std::optional<PeakSampler> sampler;
    if (sampleMemory)
      sampler.emplace(std::vector<pid_t>{child.Pid(), devsim.Pid()}, milliseconds(20));
    const auto code = child.Wait(milliseconds(600000));
    run.cost.seconds = Seconds(start, Clock::now());
    ::getrusage(RUSAGE_CHILDREN, &after);
    run.cost.cpuSeconds = CpuSeconds(after) - CpuSeconds(before);
    run.cost.minorFaults = after.ru_minflt - before.ru_minflt;
    if (sampler) {
      const auto& peaks = sampler->Stop();
      run.tool = peaks[0];
      run.simulator = peaks[1];
    }
    result = FinalEvent(dir / "run.out");
    if (!code || *code != 0 || !result || result->value("exit_status", -1) != 0) {
      std::printf("   %d device(s): the run failed (exit %s):\n%s%s", devices,
                  code ? std::to_string(*code).c_str() : "none (killed)",
                  ReadText(dir / "run.err").c_str(), ReadText(dir / "run.out").c_str());
      return std::nullopt;
    }
  }
  // The simulator has ended and dumped every device's flash.
  if (!single && result->contains("devices") &&
      (*result)["devices"].size() != static_cast<std::size_t>(devices)) {
    std::printf("   %d device(s): the result lists %zu\n", devices, (*result)["devices"].size());
    return std::nullopt;
  }
  if (const int wrong = DevicesNotFlashed(dumps, devices, hub, floors); wrong != 0) {
    std::printf("   %d device(s): %d do not hold the images\n", devices, wrong);
    return std::nullopt;
  }
  return run;
}

bool BenchMany(const Paths& paths, const std::vector<int>& counts, int rounds) {
  std::printf("5. kez-iaptool upgrade --all with several simulated devices against one\n");
  const auto floors = UpgradeFloor();
  if (!floors) {
    std::printf("   the embedded sample package cannot be read\n");
    return false;
  }
  TempDir dir;
  if (!dir.Ok()) return false;
  // Timed rounds, interleaved so that every count sees the same load on the
  // machine; nothing samples /proc meanwhile. Index 0 is the plain upgrade.
  std::vector<std::vector<RunCost>> costs(counts.size() + 1);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k <= counts.size(); ++k) {
      const int devices = k == 0 ? 1 : counts[k - 1];
      const auto run = RunMany(paths, *floors, dir.Path() / "run", devices, k == 0, false);
      if (!run) return false;
      costs[k].push_back(run->cost);
    }
  }
  // One more run per count for the memory, sampled every 20 ms.
  std::vector<ManyRun> memory;
  for (int devices : counts) {
    const auto run = RunMany(paths, *floors, dir.Path() / "run", devices, false, true);
    if (!run) return false;
    memory.push_back(*run);
  }
  const auto median = [](const std::vector<RunCost>& v, double RunCost::*field) {
    std::vector<double> values;
    for (const RunCost& c : v) values.push_back(c.*field);
    return Median(values);
  };
  const double single = median(costs[0], &RunCost::seconds);
  const double one = median(costs[1], &RunCost::seconds);
  std::printf("   %d round(s), medians; every run's flash dumps and final result checked\n",
              rounds);
  std::printf("   plain upgrade, one device        %7.3f s  CPU %6.0f ms\n", single,
              median(costs[0], &RunCost::cpuSeconds) * 1e3);
  std::printf(
      "   devices  wall s  / one  CPU ms  per dev | tool RSS MiB  PSS MiB | per extra device RSS  "
      "PSS | simulator RSS\n");
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const int n = counts[k];
    const double wall = median(costs[k + 1], &RunCost::seconds);
    const double cpu = median(costs[k + 1], &RunCost::cpuSeconds);
    const Memory& m = memory[k].tool;
    std::printf("   %7d %7.3f %6.3f %7.0f %8.1f | %12.1f %8.1f |", n, wall, wall / one, cpu * 1e3,
                cpu * 1e3 / n, m.rssKiB / 1024.0, m.pssKiB / 1024.0);
    if (k > 0 && n > counts[0]) {
      const Memory& base = memory[0].tool;
      const int extra = n - counts[0];
      std::printf(" %24.2f %5.2f |", (m.rssKiB - base.rssKiB) / 1024.0 / extra,
                  (m.pssKiB - base.pssKiB) / 1024.0 / extra);
    } else {
      std::printf(" %24s %5s |", "-", "-");
    }
    std::printf(" %8.1f MiB\n", memory[k].simulator.rssKiB / 1024.0);
  }
  std::printf(
      "   goals: the most devices within 1.20 x the time of one; at most 12 MiB per extra "
      "device\n");
  return true;
}

// ---- 6. A shift of --watch --------------------------------------------------------

struct WatchSample {
  int arrivals = 0;
  long rssKiB = 0;
  int fds = 0;
  int threads = 0;
};

// The child upgrade the watch runs for `port`, if any: found by its command
// line among the watch's children.
std::optional<pid_t> ChildFor(pid_t watch, const std::string& port) {
  const std::vector<pid_t> tree = ProcessTree(watch);
  for (std::size_t i = 1; i < tree.size(); ++i) {
    // The process may end meanwhile.
    const std::string cmdline = ReadProcFile("/proc/" + std::to_string(tree[i]) + "/cmdline");
    if (cmdline.find(std::string("--port") + '\0' + port + '\0') != std::string::npos)
      return tree[i];
  }
  return std::nullopt;
}

// Least-squares slope of `value` over arrivals, per 100 arrivals.
double SlopePer100(const std::vector<WatchSample>& s, double (*value)(const WatchSample&)) {
  double n = s.size(), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const WatchSample& w : s) {
    sx += w.arrivals;
    sy += value(w);
    sxx += double(w.arrivals) * w.arrivals;
    sxy += w.arrivals * value(w);
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d * 100;
}

struct WatchOptions {
  int arrivals = 200;
  int ports = 8;
  int failEvery = 5;
  int warmup = 20;  // arrivals left out of the flatness judgement
  double settle = 0.3;
};

bool BenchWatch(const Paths& paths, const WatchOptions& o) {
  std::printf("6. kez-iaptool upgrade --watch: %d arrivals on %d ports, 1 in %d failing\n",
              o.arrivals, o.ports, o.failEvery);
  TempDir dir;
  if (!dir.Ok()) return false;
  const fs::path bus = dir.Path() / "bus";
  fs::create_directories(bus);
  char settle[32];
  std::snprintf(settle, sizeof settle, "%.2f", o.settle);
  Child watch({paths.iaptool, "upgrade", "--watch", "--json", "--quiet", "--settle", settle},
              {"IAP_VHID_DIR=" + bus.string(), "IAP_PORT=", "LC_ALL=C", "LANG=C"},
              dir.Path() / "watch.out", dir.Path() / "watch.err");
  std::this_thread::sleep_for(milliseconds(500));
  if (!watch.Started() || ProcField(watch.Pid(), "status", "VmRSS:") == 0) {
    std::printf("   the watch did not start: %s\n", ReadText(dir.Path() / "watch.err").c_str());
    return false;
  }
  std::vector<WatchSample> samples;
  int made = 0, failing = 0;
  const auto started = Clock::now();
  while (made < o.arrivals) {
    // A batch: a device plugged in at each port, upgraded, unplugged, and
    // the ports left empty for longer than the settle time.
    std::vector<std::unique_ptr<kez::test::DevsimProcess>> batch;
    std::vector<std::string> ports;
    for (int p = 1; p <= o.ports && made < o.arrivals; ++p) {
      ++made;
      const std::string hub = "7-" + std::to_string(p);
      std::vector<std::string> args{"--package", paths.package, "--count", "1", "--port", hub};
      if (made % o.failEvery == 0) {
        args.insert(args.end(), {"--refuse-block", "3"});  // fails after its first erase
        ++failing;
      }
      const fs::path logs = dir.Path() / ("sim-" + std::to_string(p));
      batch.push_back(std::make_unique<kez::test::DevsimProcess>(
          paths.devsim, bus, args, logs.string() + ".out", logs.string() + ".err"));
      ports.push_back(hub + ".1");
    }
    // Each device's upgrade is seen to start and to end (a failing one may
    // end while another still runs).
    std::vector<int> state(ports.size(), 0);  // 0 not yet seen, 1 running, 2 ended
    const auto limit = Clock::now() + std::chrono::seconds(180);
    while (std::count(state.begin(), state.end(), 2) < static_cast<long>(ports.size()) &&
           Clock::now() < limit) {
      for (std::size_t i = 0; i < ports.size(); ++i) {
        const bool running = ChildFor(watch.Pid(), ports[i]).has_value();
        if (state[i] == 0 && running) state[i] = 1;
        if (state[i] == 1 && !running) state[i] = 2;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (state[i] != 2) {
        std::printf("   the upgrade at %s was %s\n", ports[i].c_str(),
                    state[i] == 0 ? "never started" : "not over within 180 s");
        return false;
      }
    }
    batch.clear();  // unplugged
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle + 0.2));
    // Sampled between batches, when no upgrade runs.
    samples.push_back({made, ProcField(watch.Pid(), "status", "VmRSS:"),
                       OpenDescriptors(watch.Pid()),
                       static_cast<int>(ProcField(watch.Pid(), "status", "Threads:"))});
  }
  const double took = Seconds(started, Clock::now());
  watch.Signal(SIGINT);
  const auto code = watch.Wait(milliseconds(30000));
  const auto result = FinalEvent(dir.Path() / "watch.out");

  std::printf("   %d arrivals (%d made to fail) in %.0f s; exit status %s\n", made, failing, took,
              code ? std::to_string(*code).c_str() : "none");
  if (result && result->contains("upgraded")) {
    std::printf("   final result: upgraded %d, failed %d\n", result->value("upgraded", -1),
                result->value("failed", -1));
  }
  std::printf("   arrival   RSS KiB  fds  threads\n");
  for (const WatchSample& s : samples)
    std::printf("   %7d %9ld %4d %8d\n", s.arrivals, s.rssKiB, s.fds, s.threads);
  std::vector<WatchSample> kept;
  for (const WatchSample& s : samples)
    if (s.arrivals > o.warmup) kept.push_back(s);
  bool flat = false;
  if (kept.size() >= 2) {
    const double rssSlope =
        SlopePer100(kept, [](const WatchSample& w) { return double(w.rssKiB); });
    const double fdSlope = SlopePer100(kept, [](const WatchSample& w) { return double(w.fds); });
    const double threadSlope =
        SlopePer100(kept, [](const WatchSample& w) { return double(w.threads); });
    const auto [minRss, maxRss] = std::minmax_element(
        kept.begin(), kept.end(), [](auto& a, auto& b) { return a.rssKiB < b.rssKiB; });
    std::printf(
        "   after warm-up (arrival %d to %d): RSS %ld -> %ld KiB (range %ld), slope %+.1f "
        "KiB per 100 arrivals\n",
        kept.front().arrivals, kept.back().arrivals, kept.front().rssKiB, kept.back().rssKiB,
        maxRss->rssKiB - minRss->rssKiB, rssSlope);
    std::printf("   fds %d -> %d (slope %+.2f), threads %d -> %d (slope %+.2f) per 100 arrivals\n",
                kept.front().fds, kept.back().fds, fdSlope, kept.front().threads,
                kept.back().threads, threadSlope);
    // Flat: descriptors and threads back to where they were, memory within
    // the allocator's noise (64 KiB over the whole shift).
    flat = kept.front().fds == kept.back().fds && kept.front().threads == kept.back().threads &&
           std::abs(rssSlope) * (kept.back().arrivals - kept.front().arrivals) / 100 <= 64;
    std::printf("   flat after warm-up: %s\n", flat ? "yes" : "NO");
  } else {
    std::printf("   too few samples after the warm-up to judge\n");
  }
  return code && *code == 130 && result.has_value();
}

std::vector<int> ParseCounts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const int n = std::atoi(item.c_str());
    if (n > 0) counts.push_back(n);
  }
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  Paths paths;
  CLI::App app{"KEZ_IAPTool benchmarks: ratios against floors measured in the same run"};
  app.add_option("--devsim", paths.devsim, "iap-devsim program")->capture_default_str();
  app.add_option("--iaptool", paths.iaptool, "kez-iaptool program")->capture_default_str();
  app.add_option("--package", paths.package, "the sample package resource (151) for iap-devsim")
      ->capture_default_str();
  app.add_option("--objcopy", paths.objcopy, "binutils objcopy")->capture_default_str();
  std::string only;
  app.add_option("--only", only,
                 "run one part: hex, unscramble, block, upgrade (which needs block), many or watch")
      ->check(CLI::IsMember({"hex", "unscramble", "block", "upgrade", "many", "watch"}));
  std::string devices = "1,16,32";
  app.add_option("--devices", devices, "many: device counts, the first the baseline")
      ->capture_default_str();
  int rounds = 3;
  app.add_option("--rounds", rounds, "upgrade, many: timed runs of each")
      ->capture_default_str()
      ->check(CLI::Range(1, 50));
  WatchOptions watch;
  app.add_option("--arrivals", watch.arrivals, "watch: devices plugged in over the shift")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("--ports", watch.ports, "watch: ports the devices take turns on")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--fail-every", watch.failEvery, "watch: every Nth device fails")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  bool smoke = false;
  app.add_flag("--smoke", smoke,
               "a short run of the many and watch parts (2 devices, 4 arrivals): that the "
               "benchmark itself works, no figures to judge");
  CLI11_PARSE(app, argc, argv);
  std::vector<int> counts = ParseCounts(devices);
  if (smoke) {
    counts = {1, 2};
    rounds = 1;
    watch.arrivals = 4;
    watch.ports = 2;
    watch.failEvery = 2;
    watch.warmup = 0;
  }
  if (counts.empty()) {
    std::fprintf(stderr, "--devices: no device count\n");
    return 2;
  }
  watch.warmup = std::min(watch.warmup, watch.arrivals / 2);

  std::printf("KEZ_IAPTool benchmarks (ratios: 1.00 = the floor, lower is better)\n\n");
  const auto wanted = [&](const char* name) {
    return smoke ? std::strcmp(name, "many") == 0 || std::strcmp(name, "watch") == 0
                 : only.empty() || only == name;
  };
  bool ok = true;
  if (wanted("hex")) {
    ok = BenchHex(paths) && ok;
    std::printf("\n");
  }
  if (wanted("unscramble")) {
    ok = BenchUnscramble() && ok;
    std::printf("\n");
  }
  RoundTripFigures figures;
  if (wanted("block") || wanted("upgrade")) {
    const bool perBlock = BenchPerBlock(paths, figures);
    ok = perBlock && ok;
    std::printf("\n");
    if (!perBlock) {
      EchoPair echo;
      const std::uint8_t frame[65] = {0, 0x80, 50};
      for (int r = 0; r < 7; ++r) {
        if (auto t = ExchangePass(echo.Fd(), frame, false)) figures.raw.push_back(*t);
      }
    }
  }
  if (wanted("upgrade")) {
    ok = BenchUpgrade(paths, figures.RawPerExchange(true), std::max(rounds, 3)) && ok;
    std::printf("\n");
  }
  if (wanted("many")) {
    ok = BenchMany(paths, counts, rounds) && ok;
    std::printf("\n");
  }
  if (wanted("watch")) ok = BenchWatch(paths, watch) && ok;
  return ok ? 0 : 1;
}
