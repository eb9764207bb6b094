// A scripted device library: each call is logged and answered from a queue of
// results, falling back to a default once the queue is empty.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "iap_api.h"

namespace kez::test {

// Stands in for the device library in the engine tests. Device commands append a line of text to
// one shared log and then take their answer from a per-command script, while searches are answered
// by replaceable functions of the identifiers. A test sets the answers first, runs the engine,
// then reads the log and the captured buffers. The search outcome is answered from the newest log
// entry, which ties it to whatever was logged last.
struct Script {
  int fallback = 1;
  std::deque<int> queue;
  int Next() {
    // The fallback is never used up: with queue {1, 0} and fallback 1, calls get 1, 0, 1, 1 and so
    // on.
    if (queue.empty()) return fallback;
    const int v = queue.front();
    queue.pop_front();
    return v;
  }
};

class FakeIap final : public IapApi {
 public:
  // Answers of the chip-type search by identifiers; default: everything found.
  std::function<int(std::uint16_t vid, std::uint16_t pid)> chipSearch =
      [](std::uint16_t, std::uint16_t) { return 1; };
  // Answers of the presence check; default: nothing present.
  std::function<int(std::uint16_t vid, std::uint16_t pid)> presence =
      [](std::uint16_t, std::uint16_t) { return 0; };
  Script identify;
  Script devInfo;
  std::uint8_t chipCode0 = 0x25;
  Script setDevChr, setVidPid, erase, program, verify, end;
  int progress = 0;

  std::vector<std::string> calls;
  std::vector<std::uint8_t> lastDescriptor;
  std::vector<std::vector<std::uint8_t>> programImages;

  // Matches at position 0 only, so "Search" counts both kinds of search while "Search " with the
  // space counts only those by chip type.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  int SearchDevEx(std::uint16_t vid, std::uint16_t pid) override {
    Log("SearchDevEx %04x:%04x", vid, pid);
    return presence(vid, pid);
  }
  int SearchDevChipType(std::uint8_t chip, std::uint16_t vid, std::uint16_t pid) override {
    Log("Search %02x %04x:%04x", chip, vid, pid);
    return chipSearch(vid, pid);
  }
  int GetFirmwareCnt_KEZ() override {
    calls.emplace_back("Identify");
    return identify.Next();
  }
  int GetDevInfo(std::uint8_t selector, DeviceInfo* info) override {
    Log("DevInfo %u", selector);
    const int r = devInfo.Next();
    // On a scripted 0 the caller's structure stays as it was.
    if (r != 0) *info = DeviceInfo{0x11223344u, 0x5566u, {chipCode0, 0x00}};
    return r;
  }
  int SetDevCHR(std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) override {
    Log("SetDevCHR %u %u", kind, length);
    lastDescriptor.assign(data, data + length);
    return setDevChr.Next();
  }
  int SetVIDPID(std::uint16_t vid, std::uint16_t pid) override {
    Log("SetVIDPID %04x:%04x", vid, pid);
    return setVidPid.Next();
  }
  int Erase(std::uint16_t address, std::uint16_t count) override {
    Log("Erase %04x %u", address, count);
    return erase.Next();
  }
  int Program(const std::uint8_t* image, std::uint32_t length, std::uint8_t format,
              std::uint16_t address) override {
    Log("Program %u %u %04x", length, format, address);
    // Copied before the result is drawn, so a write scripted to fail leaves its image here too.
    programImages.emplace_back(image, image + length);
    return program.Next();
  }
  int Verify(const std::uint8_t*, std::uint32_t length, std::uint8_t format,
             std::uint16_t address) override {
    Log("Verify %u %u %04x", length, format, address);
    return verify.Next();
  }
  int End() override {
    calls.emplace_back("End");
    return end.Next();
  }
  int GetProgress() override { return progress; }
  // Another logged call between the search and this question changes the text that searchOutcome
  // sees; an empty log gives "".
  int LastSearchOutcome() override { return searchOutcome(calls.empty() ? "" : calls.back()); }
  long LastSearchHolderPid() override { return holderPid; }
  int LastSearchUnanswered() override { return unanswered; }
  int LastTransferStatus() override { return transferStatus; }
  int HoldDevice(const std::string& port, long& pid) override {
    calls.push_back("Hold " + port);
    // The pid is written for every result, 0 unless the device is held.
    pid = holdResult == IAPEXT_HOLD_HELD ? holderPid : 0;
    return holdResult;
  }
  void ReleaseDevice() override { calls.emplace_back("Release"); }

  // What the library tells of the last search (given the last call logged)
  // and of the last transfer; default: nothing found, transfers fine.
  std::function<int(const std::string& lastCall)> searchOutcome = [](const std::string&) {
    return 1;
  };
  long holderPid = 0;
  int unanswered = 0;
  int holdResult = IAPEXT_HOLD_TAKEN;
  int transferStatus = 0;

 private:
  template <typename... Args>
  void Log(const char* format, Args... args) {
    char line[96];
    // Every argument is cast to unsigned to match %u and %x. Text cannot pass through the cast, so
    // HoldDevice builds its entry itself.
    std::snprintf(line, sizeof line, format, static_cast<unsigned>(args)...);
    calls.emplace_back(line);
  }
};

}  // namespace kez::test
