/*
 * Turns each upgrade attempt into one JSON object and appends it as a line to the record file.
 * What a run's attempts share is gathered once by FactsOf and kept in the DeviceRecord that Open
 * creates; Append joins it with the device, times and outcome of one attempt. A line that cannot
 * be written is reported and returned as false, not thrown, so the caller can carry on.
 */
#include "device_record.h"

#include <cstdio>
#include <ctime>

#include "cli_messages.h"
#include "cli_words.h"
#include "file_io.h"
#include "crypto.h"
#include "key_formats.h"
#include "text_safety.h"

namespace kez::cli {

RecordFacts FactsOf(const ResourceProvider& resources, const std::string& origin,
                    nlohmann::ordered_json firmware) {
  RecordFacts facts;
  facts.origin = origin;
  facts.firmware = std::move(firmware);
  // A digest the provider already knows saves loading and hashing the package. With neither digest
  // nor package the field stays empty, and the line then shows null.
  if (const auto known = resources.KnownSha256(kPackageResourceId)) {
    facts.packageSha256 = crypto::HexOf(*known);
  } else if (const auto package = resources.Find(kPackageResourceId)) {
    facts.packageSha256 = crypto::HexOf(crypto::Sha256(*package));
  }
  return facts;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The remainder is the part below one second: 1500 ms after the epoch gives 500. Before the
  // epoch it is negative, and is printed as 000 below.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &seconds);
#else
  ::gmtime_r(&seconds, &utc);
#endif
  char text[80];
  // tm counts years from 1900 and months from 0, so 126 and 11 print as 2026-12.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis < 0 ? 0 : millis));
  return text;
}

nlohmann::ordered_json RecordLine(const RecordFacts& facts, const RecordDevice& device,
                                  std::chrono::system_clock::time_point started,
                                  std::chrono::steady_clock::duration took,
                                  const nlohmann::json& outcome) {
  using Json = nlohmann::ordered_json;
  // Tests whether a value is present, not what it is: an identifier of 0 is written as 0, and only
  // an absent one as null.
  const auto orNull = [](const auto& value) { return value ? Json(*value) : Json(); };
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys in the file.
  Json line;
  line["time"] = UtcTimestamp(started);
  line["port"] = device.port.empty() ? Json() : Json(PrintableText(device.port));
  line["vendor_id"] = orNull(device.vendorId);
  line["product_id"] = orNull(device.productId);
  line["product"] = device.product ? Json(PrintableText(*device.product)) : Json();
  line["package_sha256"] = facts.packageSha256.empty() ? Json() : Json(facts.packageSha256);
  line["origin"] = facts.origin;
  // As the start event has it: the embedded firmware is vouched for by the
  // program itself, neither signed nor unsigned.
  line["signed"] = facts.origin == "bundle"  ? Json(true)
                   : facts.origin == "files" ? Json(false)
                                             : Json();
  // Whole, as the start event and info have it; beside the device's own
  // product string, not in its place.
  line["firmware"] = facts.firmware.is_object() ? facts.firmware : Json();
  line["tool_version"] = KEZ_TOOL_VERSION;
  // Indexing a const json by a key it lacks is undefined behaviour, so contains comes first here
  // and below. Without targets the line still carries an empty list.
  line["targets"] =
      outcome.is_object() && outcome.contains("targets") ? Json(outcome["targets"]) : Json::array();
  // These keys are left out when the outcome lacks them, unlike the others, which are written as
  // null or empty.
  for (const char* key : {"incomplete", "reason", "message", "ended"}) {
    if (outcome.is_object() && outcome.contains(key)) line[key] = Json(outcome[key]);
  }
  line["exit_status"] = outcome.is_object() && outcome.contains("exit_status")
                            ? Json(outcome["exit_status"])
                            : Json();
  // Cut to whole milliseconds before the division: 2345.9 ms is recorded as 2.345.
  line["duration_s"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) /
      1000.0;
  return line;
}

std::unique_ptr<DeviceRecord> DeviceRecord::Open(const std::filesystem::path& path,
                                                 RecordFacts facts, std::string& error) {
  if (IsStandardStream(path)) {
    // Standard output carries the events; the record is a file of its own.
    error = Say(
        {"--record needs a file, not standard output", "--record 需要一个文件，而不是标准输出"});
    return nullptr;
  }
  auto file = RecordFile::Open(path, error);
  if (!file) return nullptr;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<DeviceRecord>(
      new DeviceRecord(std::move(file), DisplayName(path, true), std::move(facts)));
}

bool DeviceRecord::Append(const RecordDevice& device, std::chrono::system_clock::time_point started,
                          std::chrono::steady_clock::duration took, const nlohmann::json& outcome,
                          std::string* lost) {
  const nlohmann::ordered_json line = RecordLine(facts_, device, started, took, outcome);
  std::string error;
  // An indent of -1 puts the object on a single line, and newlines inside strings are escaped,
  // which keeps Append's rule of one line per call. Invalid UTF-8 is replaced, so text from a
  // device cannot make dump throw.
  if (file_->Append(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    kRecordLockWait, error)) {
    return true;
  }
  const std::string sentence = Say(
      {"--record {1}: this attempt was not recorded: {2}", "--record {1}：本次尝试未能记录：{2}"},
      {name_, error});
  if (lost != nullptr) {
    *lost = sentence;
  } else {
    SayError(sentence);
  }
  return false;
}

}  // namespace kez::cli
