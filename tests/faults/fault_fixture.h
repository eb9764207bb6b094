// Shared pieces of the fault-injection tests: a private bus directory per
// test, a small dongle package, iap-devsim as a child process, the upgrade
// run on its worker thread with every library call timed, and the
// process-wide resources (descriptors, threads) to compare before and after.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package_description.h"
#include "packer.h"
#include "unscramble.h"
#include "resources.h"
#include "support/map_resources.h"
#include "support/recording_ui.h"
#include "support/simulator_fixture.h"
#include "support/devsim_process.h"
#include "support/hex_writer.h"
#include "support/process.h"
#include "iap_api.h"
#include "upgrade_context.h"
#include "upgrade_worker.h"

namespace faults {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every descriptor of this process with what it refers to ("socket:[123]",
// a file path ...). A leak shows as an entry that was not there before; the
// number alone could hide one behind a descriptor that was closed meanwhile.
inline std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }
  ::closedir(dir);
  return fds;
}

// Descriptors open now that were not open in `before`.
inline std::vector<std::string> NewDescriptors(const std::map<int, std::string>& before) {
  std::vector<std::string> leaked;
  for (const auto& [fd, target] : OpenDescriptors()) {
    const auto it = before.find(fd);
    if (it == before.end() || it->second != target)
      leaked.push_back(std::to_string(fd) + " -> " + target);
  }
  return leaked;
}

inline int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The test package: dongle only, English, a flat image of kBlocks whole
// 48-byte blocks whose identification byte names generation 2 (chip 0x25).
inline constexpr std::uint16_t kVid = 0x4B45;
inline constexpr std::uint16_t kPid = 0x5AF0;
inline constexpr std::uint16_t kSecondaryPid = 0x5AF1;  // never plugged in
inline constexpr std::uint8_t kChip = 0x25;
inline constexpr std::size_t kBlocks = 40;
inline constexpr std::size_t kImageStart = 0x1000;

// Frame numbers (1-based) as a device sees one target: the chip-type search
// identifies and asks for information, the engine does both again, then
// erase, the program blocks, device information selecting the target again,
// the verify blocks and end.
inline constexpr int kFramesBeforeErase = 4;
inline constexpr int kEraseFrame = kFramesBeforeErase + 1;
inline constexpr int kFirstProgramFrame = kEraseFrame + 1;
inline constexpr int kSelectAgainFrame = kFirstProgramFrame + static_cast<int>(kBlocks);
inline constexpr int kFirstVerifyFrame = kSelectAgainFrame + 1;
inline constexpr int kEndFrame = kFirstVerifyFrame + static_cast<int>(kBlocks);

inline Bytes TestImage() {
  Bytes image(kBlocks * 48);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 29 + 3);
  image[8] = 0x2C;
  return image;
}

using kez::test::HexText;

inline kez::PackageDescription TestDescription() {
  kez::PackageDescription d;
  d.language = 0;
  d.targets = kez::kTargetDongleBit;
  d.imageFormat = 1;
  d.startAddress = kImageStart;
  d.settings.ChipType = kChip;
  d.settings.PrimaryVid = kVid;
  d.settings.PrimaryPid = kPid;
  d.settings.SecondaryVid = kVid;
  d.settings.SecondaryPid = kSecondaryPid;
  return d;
}

inline Bytes TestPackage() { return kez::BuildResource(TestDescription(), TestImage()); }

inline void WriteFile(const fs::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const fs::path& file) { return kez::test::ReadBytes(file); }

// Command bytes (report byte 1) of the frames in an iap-devsim --log file,
// in arrival order.
using kez::test::LoggedCommands;

inline int CountOf(const Bytes& commands, std::uint8_t command) {
  return static_cast<int>(std::count(commands.begin(), commands.end(), command));
}

// One device-library call as the engine made it.
struct CallRecord {
  std::string name;
  int result = 0;
  double ms = 0;
};

// The real library, every call timed: shows which call failed and how long
// it held the worker.
class TimedIap final : public kez::IapApi {
 public:
  int SearchDevEx(std::uint16_t vid, std::uint16_t pid) override {
    return Timed("SearchDevEx", [&] { return real_.SearchDevEx(vid, pid); });
  }
  int SearchDevChipType(std::uint8_t chip, std::uint16_t vid, std::uint16_t pid) override {
    return Timed("SearchDevChipType", [&] { return real_.SearchDevChipType(chip, vid, pid); });
  }
  int GetFirmwareCnt_KEZ() override {
    return Timed("GetFirmwareCnt_KEZ", [&] { return real_.GetFirmwareCnt_KEZ(); });
  }
  int GetDevInfo(std::uint8_t selector, DeviceInfo* info) override {
    return Timed("GetDevInfo", [&] { return real_.GetDevInfo(selector, info); });
  }
  int SetDevCHR(std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) override {
    return Timed("SetDevCHR", [&] { return real_.SetDevCHR(kind, data, length); });
  }
  int SetVIDPID(std::uint16_t vid, std::uint16_t pid) override {
    return Timed("SetVIDPID", [&] { return real_.SetVIDPID(vid, pid); });
  }
  int Erase(std::uint16_t address, std::uint16_t count) override {
    return Timed("Erase", [&] { return real_.Erase(address, count); });
  }
  int Program(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
              std::uint16_t address) override {
    return Timed("Program", [&] { return real_.Program(image, length, format, address); });
  }
  int Verify(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
             std::uint16_t address) override {
    return Timed("Verify", [&] { return real_.Verify(image, length, format, address); });
  }
  int End() override {
    return Timed("End", [&] { return real_.End(); });
  }
  int GetProgress() override { return real_.GetProgress(); }

  std::vector<CallRecord> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The first call of that name, or an empty record.
  CallRecord First(const std::string& name) const {
    for (const CallRecord& c : Calls()) {
      if (c.name == name) return c;
    }
    return {};
  }

 private:
  template <typename F>
  int Timed(const char* name, F&& call) {
    const auto start = Clock::now();
    const int result = call();
    std::lock_guard lock(mutex_);
    calls_.push_back({name, result, MsSince(start)});
    return result;
  }

  kez::LibraryIapApi real_;
  mutable std::mutex mutex_;
  std::vector<CallRecord> calls_;
};

// What one run left behind.
struct RunOutcome {
  int started = 0;
  bool ended = false;  // the worker cleared WorkerActive within the limit
  double seconds = 0;
  std::vector<kez::UiMessage> messages;
  std::vector<std::string> leakedDescriptors;
  int extraThreads = 0;
};

// Presses Start as the window does (package load on this thread, the run on
// a worker thread), waits for the worker to finish, then closes the link the
// worker's final device check may have left open and compares descriptors
// and threads with the picture before Start.
inline RunOutcome RunOnWorker(TimedIap& iap, const kez::ResourceProvider& resources,
                              kez::test::RecordingUi& ui, milliseconds limit) {
  McuProgramIAP_CloseDevice();
  RunOutcome outcome;
  const auto fdsBefore = OpenDescriptors();
  const int threadsBefore = ThreadCount();
  kez::PackageState state;
  state.UiLanguage.store(0);  // a non-Chinese system, until a package says otherwise
  {
    // The engine's waits between searches only pace the sequence.
    kez::test::RecordedRun shown(ui, state);  // outlives the worker
    kez::UpgradeContext ctx(state, iap, resources, [](milliseconds) {});
    ctx.observer = &shown;
    const auto start = Clock::now();
    outcome.started = kez::OnStart(ctx);
    while (ctx.WorkerActive.load() != 0 && Clock::now() - start < limit) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    outcome.ended = ctx.WorkerActive.load() == 0;
    outcome.seconds = MsSince(start) / 1000.0;
    if (!outcome.ended) {
      // The worker uses this frame's state and window: it must not outlive them.
      std::fprintf(stderr, "the upgrade worker is still running after %.1f s\n", outcome.seconds);
      std::abort();
    }
  }  // joins the worker
  McuProgramIAP_CloseDevice();
  outcome.messages = ui.Messages();
  outcome.leakedDescriptors = NewDescriptors(fdsBefore);
  outcome.extraThreads = ThreadCount() - threadsBefore;
  return outcome;
}

inline std::vector<std::string> Texts(const std::vector<kez::UiMessage>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.text);
  return texts;
}

// The test package's dongle, played by the in-process simulator on a bus of
// its own that the library is pointed at.
class SimulatedDongle : public kez::test::SimulatorBusTest {
 protected:
  void SetUp() override {
    SimulatorBusTest::SetUp();
    ::setenv("IAP_VHID_DIR", dir_.c_str(), 1);
    devsim::DeviceConfig config = Config("kbd", kVid, kPid);
    devsim::SetChipType(config, kChip);
    device_ = &Add(config);
  }
  void TearDown() override {
    McuProgramIAP_CloseDevice();
    SimulatorBusTest::TearDown();
  }

  devsim::Device* device_ = nullptr;
};

inline const char* const kDongleFailed = "Dongle firmware update unsuccessfu![Err#2]";
inline const char* const kDongleSucceeded =
    "[Dongle][Upgrade successful! please click ok and close the tool]";

}  // namespace faults
