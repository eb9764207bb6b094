/*
 * Turns a JSON device list or single text values into range-checked device and fault settings, and
 * arms those faults on a running device. A file's text goes through the list parser to one parse
 * per device, and numbers inside it pass through shared helpers that check the limit before
 * narrowing. The text parsers throw std::invalid_argument. The JSON side rethrows that as
 * std::runtime_error, and each outer level puts its own context in front of the message. Faults
 * are parsed as plain data first, because they can only be applied once a Device exists.
 */
#include "devsim_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace {

using nlohmann::json;

// Accepts a JSON integer or a string in ParseNumber's syntax. Negative integers, fractions such as
// 4.0, booleans and null all end at the last throw.
std::uint32_t Number(const json& j, const std::string& what, std::uint32_t max) {
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    // Compared with max at 64 bits, before the cast: 4294967297 cut to 32 bits first would pass as
    // 1.
    const auto v = j.get<std::uint64_t>();
    if (v > max) throw std::runtime_error(what + " is above " + std::to_string(max));
    return static_cast<std::uint32_t>(v);
  }
  if (j.is_string()) {
    try {
      return ParseNumber(j.get<std::string>(), max);
    } catch (const std::invalid_argument& e) {
      // std::invalid_argument is not a std::runtime_error, so without this conversion it would
      // slip past the handlers in ParseDevice and lose the device's index.
      throw std::runtime_error(what + ": " + e.what());
    }
  }
  throw std::runtime_error(what + " must be a non-negative number");
}

// An absent key gives nullopt, while a key that is present with a bad value throws. The cast to T
// is unchecked, so max must fit in T.
template <typename T>
std::optional<T> OptNumber(const json& obj, const char* key, std::uint32_t max) {
  if (!obj.contains(key)) return std::nullopt;
  return static_cast<T>(Number(obj.at(key), key, max));
}

FaultOptions ParseFaults(const json& f) {
  if (!f.is_object()) throw std::runtime_error("faults must be an object");
  FaultOptions o;
  o.busy = OptNumber<int>(f, "busy", 1000000);
  o.busyCommand = OptNumber<std::uint8_t>(f, "busy_cmd", 0xFF);
  o.silentCommand = OptNumber<std::uint8_t>(f, "silent_cmd", 0xFF);
  o.refuseCommand = OptNumber<std::uint8_t>(f, "refuse_cmd", 0xFF);
  o.refuseBlock = OptNumber<int>(f, "refuse_block", 1000000);
  o.refuseVerifyBlock = OptNumber<int>(f, "refuse_verify_block", 1000000);
  o.lateMs = OptNumber<int>(f, "late_ms", 600000);
  o.lateCommand = OptNumber<std::uint8_t>(f, "late_cmd", 0xFF);
  if (f.contains("garbage")) {
    // A value that is not a string becomes nullopt here, so it gets the same message as an unknown
    // word.
    const auto kind = f.at("garbage").is_string()
                          ? ParseGarbageKind(f.at("garbage").get<std::string>())
                          : std::nullopt;
    if (!kind)
      throw std::runtime_error("garbage must be \"wrong-marker\", \"random\" or \"short\"");
    o.garbage = kind;
  }
  o.garbageCount = OptNumber<int>(f, "garbage_count", 1000000).value_or(1);
  o.garbageCommand = OptNumber<std::uint8_t>(f, "garbage_cmd", 0xFF);
  o.vanishAfter = OptNumber<int>(f, "vanish_after", 1000000000);
  if (f.contains("short_reply")) {
    if (!f.at("short_reply").is_string())
      throw std::runtime_error("short_reply must be \"CMD:LEN\"");
    try {
      ParseShortReply(f.at("short_reply").get<std::string>(), o);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(std::string("short_reply: ") + e.what());
    }
  }
  o.shortReplyStatus = OptNumber<std::uint8_t>(f, "short_reply_status", 0xFF);
  // A status only narrows which replies get cut, so on its own it would have no effect; it is
  // rejected rather than ignored.
  if (o.shortReplyStatus && !o.shortReplyCommand) {
    throw std::runtime_error("short_reply_status needs short_reply");
  }
  return o;
}

// Builds one device from its JSON object; index counts from 0 and appears in every error. Optional
// keys that are absent either take the default given here or leave the DeviceConfig value as it
// was.
DeviceSetup ParseDevice(const json& d, std::size_t index) {
  const std::string where = "device " + std::to_string(index) + ": ";
  if (!d.is_object()) throw std::runtime_error(where + "not an object");
  try {
    DeviceSetup s;
    DeviceConfig& c = s.config;
    if (!d.contains("name") || !d.at("name").is_string())
      throw std::runtime_error("name is required");
    c.name = d.at("name").get<std::string>();
    if (!d.contains("vendor_id") || !d.contains("product_id")) {
      throw std::runtime_error("vendor_id and product_id are required");
    }
    c.vendorId = static_cast<std::uint16_t>(Number(d.at("vendor_id"), "vendor_id", 0xFFFF));
    c.productId = static_cast<std::uint16_t>(Number(d.at("product_id"), "product_id", 0xFFFF));
    c.interfaceNumber = OptNumber<int>(d, "interface", 99).value_or(4);
    c.inputReportLength = OptNumber<std::uint32_t>(d, "input_report_length", 65).value_or(65);
    c.outputReportLength = OptNumber<std::uint32_t>(d, "output_report_length", 65).value_or(65);
    if (d.contains("caps_readable")) c.capsReadable = d.at("caps_readable").get<bool>();
    if (d.contains("product")) c.product = d.at("product").get<std::string>();
    if (d.contains("path")) c.path = d.at("path").get<std::string>();
    if (d.contains("port")) c.port = d.at("port").get<std::string>();
    c.identValue = OptNumber<std::uint8_t>(d, "ident", 0xFF).value_or(0x01);
    // Applied before the info block, so a chip_code given there for one selector has the last
    // word.
    if (auto chip = OptNumber<std::uint8_t>(d, "chip", 0xFF)) SetChipType(c, *chip);
    if (d.contains("info")) {
      const json& info = d.at("info");
      if (!info.is_object()) throw std::runtime_error("info must be an object");
      for (const auto& [key, rec] : info.items()) {
        if (key != "1" && key != "2" && key != "3") {
          throw std::runtime_error("info keys are the selectors \"1\", \"2\", \"3\"");
        }
        // The key is known to be one digit from 1 to 3, so '2' - '1' gives index 1, the record of
        // selector 2.
        InfoRecord& r = c.info[static_cast<std::size_t>(key[0] - '1')];
        r.infoLong = OptNumber<std::uint32_t>(rec, "info_long", 0xFFFFFFFF).value_or(r.infoLong);
        r.infoShort = OptNumber<std::uint16_t>(rec, "info_short", 0xFFFF).value_or(r.infoShort);
        if (rec.contains("chip_code")) {
          const json& cc = rec.at("chip_code");
          if (!cc.is_array() || cc.size() != 2)
            throw std::runtime_error("chip_code must be [b0, b1]");
          r.chipCode[0] = static_cast<std::uint8_t>(Number(cc[0], "chip_code", 0xFF));
          r.chipCode[1] = static_cast<std::uint8_t>(Number(cc[1], "chip_code", 0xFF));
        }
      }
    }
    c.flashSize = OptNumber<std::size_t>(d, "flash_size", 0x1000000).value_or(kDefaultFlashSize);
    if (d.contains("faults")) s.faults = ParseFaults(d.at("faults"));
    return s;
  } catch (const json::exception& e) {
    // The JSON library's exceptions, such as a wrong type for caps_readable, do not derive from
    // std::runtime_error and need their own handler to get the prefix.
    throw std::runtime_error(where + e.what());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(where + e.what());
  }
}

}  // namespace

std::uint32_t ParseNumber(const std::string& text, std::uint32_t max) {
  // strtoull would accept a sign and wrap "-1" round to a huge value, so signs are turned away
  // before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    throw std::invalid_argument("not a number: '" + text + "'");
  }
  int base = 10;
  std::string digits = text;
  // A bare "0x" is too short for this branch; it stays decimal, stops at the 'x' and is rejected
  // below. "0x1F" becomes "1F" in base 16, which is 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  }
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for a failure of this call.
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  // The end pointer catches trailing characters as in "12a". The sign is tested again because
  // removing the prefix from "0x-1" uncovers one.
  if (digits.empty() || *end != '\0' || errno == ERANGE || digits[0] == '-' || digits[0] == '+') {
    throw std::invalid_argument("not a number: '" + text + "'");
  }
  if (v > max) throw std::invalid_argument("'" + text + "' is above " + std::to_string(max));
  return static_cast<std::uint32_t>(v);
}

// "0x03:8" gives command 3 and length 8. An empty half, as in "3:", fails in ParseNumber.
void ParseShortReply(const std::string& text, FaultOptions& faults) {
  const auto colon = text.find(':');
  if (colon == std::string::npos)
    throw std::invalid_argument("expected CMD:LEN, got '" + text + "'");
  const auto command = static_cast<std::uint8_t>(ParseNumber(text.substr(0, colon), 0xFF));
  const auto length = static_cast<int>(ParseNumber(text.substr(colon + 1), 64));
  if (length == 0) throw std::invalid_argument("a short reply has 1..64 bytes");
  // Stored only after both halves have passed, so a throw leaves faults unchanged.
  faults.shortReplyCommand = command;
  faults.shortReplyLength = length;
}

// Matching is exact and case-sensitive; nullopt leaves the wording of the error to the caller.
std::optional<GarbageKind> ParseGarbageKind(const std::string& text) {
  if (text == "wrong-marker") return GarbageKind::WrongMarker;
  if (text == "random") return GarbageKind::RandomBytes;
  if (text == "short") return GarbageKind::Short;
  return std::nullopt;
}

// Arms only the faults that are set. A command filter without its main setting, such as
// busyCommand without busy, does nothing.
void ApplyFaults(Device& device, const FaultOptions& f) {
  if (f.busy) device.BusyNext(*f.busy, f.busyCommand);
  if (f.silentCommand) device.Silence(*f.silentCommand);
  if (f.refuseCommand) device.Refuse(*f.refuseCommand);
  if (f.refuseBlock) device.RefuseNth(kCmdProgram, *f.refuseBlock);
  if (f.refuseVerifyBlock) device.RefuseNth(kCmdVerify, *f.refuseVerifyBlock);
  if (f.lateMs) device.ReplyLate(*f.lateMs, f.lateCommand);
  if (f.garbage) device.Garbage(*f.garbage, f.garbageCount, f.garbageCommand);
  if (f.shortReplyCommand && f.shortReplyLength) {
    device.ShortReply(*f.shortReplyCommand, static_cast<std::size_t>(*f.shortReplyLength),
                      f.shortReplyStatus);
  }
  if (f.vanishAfter) device.VanishAfter(*f.vanishAfter);
}

std::vector<DeviceSetup> ParseDeviceList(const std::string& jsonText) {
  json root;
  try {
    root = json::parse(jsonText);
  } catch (const json::parse_error& e) {
    throw std::runtime_error(std::string("not valid JSON: ") + e.what());
  }
  // Points into root instead of copying the array, so root has to outlive the loop below.
  const json* list = &root;
  if (root.is_object()) {
    if (!root.contains("devices")) throw std::runtime_error("expected a \"devices\" array");
    list = &root.at("devices");
  }
  if (!list->is_array()) throw std::runtime_error("expected an array of devices");
  std::vector<DeviceSetup> devices;
  // The first bad device throws, so a caller gets the whole list or nothing.
  for (std::size_t i = 0; i < list->size(); ++i) devices.push_back(ParseDevice((*list)[i], i));
  if (devices.empty()) throw std::runtime_error("the device list is empty");
  return devices;
}

std::vector<DeviceSetup> LoadDeviceList(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  try {
    // Messages grow from the inside out: "vendor_id is above 65535" gains "device 2: " in
    // ParseDevice and the file name here.
    return ParseDeviceList(text.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

}  // namespace devsim
