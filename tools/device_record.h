// --record FILE: one JSON line per device attempt, for benches that flash
// many devices. Several tool processes (the children of --all and --watch,
// or separate runs) append to the same file: each line is written whole under
// an advisory lock and is on disk before the next device starts, so the log
// stays complete across interruptions and power losses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "resources.h"

namespace kez::cli {

// The system's part (system/*/record_file.cpp): a file opened for appending.
class RecordFile {
 public:
  // Opens `path` for appending, creating it when missing (readable by its
  // owner only, so no one else can hold its lock). Never through a symbolic
  // link, only a regular file, and only one that takes writes. nullptr (with
  // `error` naming the file and the system's reason) when refused.
  static std::unique_ptr<RecordFile> Open(const std::filesystem::path& path, std::string& error);
  virtual ~RecordFile() = default;

  // Appends `line` (one line, without its newline) under an exclusive lock
  // held by nobody else for at most `lockWait`, on a line of its own even when
  // another writer was cut off mid-line, and flushes it to disk before
  // returning. False (with `error` set) when it could not; then the file is
  // cut back to its length before the write, so no part of the line stays.
  virtual bool Append(const std::string& line, std::chrono::milliseconds lockWait,
                      std::string& error) = 0;
};

// What the record of every attempt of one run shares.
struct RecordFacts {
  std::string packageSha256;  // of the package (resource 151) the run uses; empty when none loads
  std::string origin;         // "embedded", "bundle" or "files"
  // What is flashed (IdentityJson: product, release, firmware_version,
  // key_id, manifest_sha256, source, older, images).
  nlohmann::ordered_json firmware;
};
RecordFacts FactsOf(const ResourceProvider& resources, const std::string& origin,
                    nlohmann::ordered_json firmware = {});

// The device of one attempt, as far as it is known.
struct RecordDevice {
  std::string port;
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::optional<std::string> product;
};

// 2026-12-17T14:03:07.250Z
std::string UtcTimestamp(std::chrono::system_clock::time_point time);

// One attempt's line: time (its start, UTC), port, identifiers, product,
// package_sha256, origin, signed, firmware (the identity), tool_version,
// then `outcome`'s targets and exit_status (a result event's), and
// duration_s, in that order.
nlohmann::ordered_json RecordLine(const RecordFacts& facts, const RecordDevice& device,
                                  std::chrono::system_clock::time_point started,
                                  std::chrono::steady_clock::duration took,
                                  const nlohmann::json& outcome);

// How long a writer waits for the lock before giving up on its line: long
// enough for every other writer of a bench to write and flush its own line.
inline constexpr std::chrono::milliseconds kRecordLockWait{5000};

// One run's record: the file opened once, a line appended per attempt. A
// line that cannot be written is said on stderr (the record is lost); the
// upgrade goes on.
class DeviceRecord {
 public:
  // nullptr (with `error` set) when the file is refused.
  static std::unique_ptr<DeviceRecord> Open(const std::filesystem::path& path, RecordFacts facts,
                                            std::string& error);
  // With `lost`, the sentence saying the line was not recorded is put there
  // instead of on stderr.
  bool Append(const RecordDevice& device, std::chrono::system_clock::time_point started,
              std::chrono::steady_clock::duration took, const nlohmann::json& outcome,
              std::string* lost = nullptr);

 private:
  DeviceRecord(std::unique_ptr<RecordFile> file, std::string name, RecordFacts facts)
      : file_(std::move(file)), name_(std::move(name)), facts_(std::move(facts)) {}
  std::unique_ptr<RecordFile> file_;
  std::string name_;
  RecordFacts facts_;
};

}  // namespace kez::cli
