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
//   5. eight simulated devices upgraded with kez-iaptool upgrade --all against
//      one device upgraded alone (the pauses of the eight must overlap), and
//      the peak memory of the whole --all run (the tool and its children).
//
//   kez-bench [--devsim PATH] [--iaptool PATH] [--package PATH] [--objcopy PATH]
//             [--only hex|unscramble|block|upgrade|many]
#include <dirent.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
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
    if (slot->IsBinaryImage()) {
      t.imageLength = static_cast<std::uint32_t>(data.size());
    } else {
      std::uint32_t end = 0, lowest = 0;
      if (kez::HexToBin(data.data(), static_cast<std::uint32_t>(data.size()), work.data(), end,
                        lowest) != 1) {
        return std::nullopt;
      }
      t.imageLength = end - lowest;
    }
    t.eraseCount = kez::EraseCount(t.imageLength);
    t.blocks = ((t.imageLength + 3u) / 4u * 4u + 47u) / 48u;
    // The chip-type search identifies and asks for information, the engine
    // does both again; then erase, the blocks twice, end.
    t.pausesMs = 2 * (kIdentifyPauseMs + kReplyPauseMs) + 2 * kReplyPauseMs +
                 ErasePauseMs(t.eraseCount) + kReplyPauseMs;
    t.exchanges = 2 + 2 + 1 + 2 * t.blocks + 1;
    floors.push_back(t);
  }
  return floors;
}

bool BenchUpgrade(const Paths& paths, double rawExchangeSeconds) {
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
  constexpr int kRuns = 3;
  std::vector<double> runs;
  {
    Devsim devsim(paths.devsim, dir.Path(),
                  {"--package", paths.package, "--pair", "primary", "--log",
                   (dir.Path() / "frames.log").string()});
    if (!devsim.Ready()) {
      std::printf("   iap-devsim did not start: %s\n", ReadText(dir.Path() / "devsim.err").c_str());
      return false;
    }
    for (int r = 0; r < kRuns; ++r) {
      auto t = TimeRun({paths.iaptool, "upgrade"},
                       {"IAP_VHID_DIR=" + devsim.Bus().string(), "LC_ALL=C", "LANG=C"}, dir.Path(),
                       milliseconds(120000));
      if (!t) {
        std::printf("   the upgrade failed:\n%s%s", ReadText(dir.Path() / "run.out").c_str(),
                    ReadText(dir.Path() / "run.err").c_str());
        return false;
      }
      runs.push_back(*t);
    }
  }
  std::size_t logged = 0;
  {
    std::istringstream lines(ReadText(dir.Path() / "frames.log"));
    for (std::string line; std::getline(lines, line);) ++logged;
  }
  const double best = Best(runs);
  std::printf("   protocol floor: pauses %.0f ms + %zu exchanges x %.2f us = %.3f s\n", pausesMs,
              exchanges, rawExchangeSeconds * 1e6, floorSeconds);
  std::printf("   frames the device received per run: %zu (expected %zu)\n", logged / kRuns,
              exchanges);
  std::printf("   kez-iaptool upgrade, whole process (best of %d) %7.3f s\n", kRuns, best);
  std::printf("   ratio upgrade / floor                     %8.3f   (%.0f ms above the floor)\n",
              best / floorSeconds, (best - floorSeconds) * 1e3);
  return logged == exchanges * kRuns;
}

// ---- 5. Many devices at once ----------------------------------------------------

// Resident memory of a process and everything below it, in KiB, from /proc.
long TreeRssKiB(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, long> rss;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream status(std::string("/proc/") + e->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0)
          parents[pid] = static_cast<pid_t>(std::atol(line.c_str() + 5));
        if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::atol(line.c_str() + 6);
      }
    }
    ::closedir(proc);
  }
  long total = 0;
  for (const auto& [pid, kib] : rss) {
    for (pid_t p = pid; p > 1; p = parents.contains(p) ? parents[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

// Runs the tool to its end, sampling the memory of its process tree.
std::optional<double> TimeRunWithPeak(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, const fs::path& dir,
                                      long& peakKiB) {
  const auto start = Clock::now();
  Child child(argv, env, dir / "run.out", dir / "run.err");
  if (!child.Started()) return std::nullopt;
  const pid_t pid = child.Pid();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peakKiB = std::max(peakKiB, TreeRssKiB(pid));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  const auto code = child.Wait(milliseconds(300000));
  const double seconds = Seconds(start, Clock::now());
  done = true;
  sampler.join();
  if (!code || *code != 0) return std::nullopt;
  return seconds;
}

bool BenchMany(const Paths& paths) {
  constexpr int kDevices = 8;
  std::printf("5. %d simulated devices with kez-iaptool upgrade --all against one alone\n",
              kDevices);
  TempDir dir;
  if (!dir.Ok()) return false;
  auto run = [&](int count, std::vector<std::string> args, long& peak) -> std::optional<double> {
    const fs::path sub = dir.Path() / std::to_string(count);
    fs::create_directories(sub);
    Devsim devsim(paths.devsim, sub,
                  {"--package", paths.package, "--count", std::to_string(count), "--port", "5-1"});
    if (!devsim.Ready()) {
      std::printf("   iap-devsim did not start: %s\n", ReadText(sub / "devsim.err").c_str());
      return std::nullopt;
    }
    args.insert(args.begin(), paths.iaptool);
    auto t = TimeRunWithPeak(
        args, {"IAP_VHID_DIR=" + devsim.Bus().string(), "IAP_PORT=", "LC_ALL=C", "LANG=C"}, sub,
        peak);
    if (!t) {
      std::printf("   the run failed:\n%s%s", ReadText(sub / "run.out").c_str(),
                  ReadText(sub / "run.err").c_str());
    }
    return t;
  };
  long onePeak = 0;
  long manyPeak = 0;
  const auto one = run(1, {"upgrade"}, onePeak);
  if (!one) return false;
  const auto many = run(kDevices, {"upgrade", "--all"}, manyPeak);
  if (!many) return false;
  std::printf("   one device, kez-iaptool upgrade              %7.3f s   peak memory %6.1f MiB\n",
              *one, onePeak / 1024.0);
  std::printf(
      "   %d devices, kez-iaptool upgrade --all          %7.3f s   peak memory %6.1f MiB (all "
      "processes)\n",
      kDevices, *many, manyPeak / 1024.0);
  std::printf("   ratio %d devices / one                        %8.3f   (target <= 1.25)\n",
              kDevices, *many / *one);
  return true;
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
                 "run one part: hex, unscramble, block, upgrade (which needs block) or many")
      ->check(CLI::IsMember({"hex", "unscramble", "block", "upgrade", "many"}));
  CLI11_PARSE(app, argc, argv);

  std::printf("KEZ_IAPTool benchmarks (ratios: 1.00 = the floor, lower is better)\n\n");
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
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
  if (wanted("upgrade")) ok = BenchUpgrade(paths, figures.RawPerExchange(true)) && ok;
  if (only == "many" || only.empty()) {
    std::printf("\n");
    ok = BenchMany(paths) && ok;
  }
  return ok ? 0 : 1;
}
