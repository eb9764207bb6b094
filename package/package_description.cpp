/*
 * Turns the JSON description of a package into a PackageDescription, or throws a DescriptionError
 * that names the offending key. ParseDescription first checks that the root is an object with
 * known keys only, then reads the fields one by one, so the first bad field in reading order is
 * the one reported. Small readers handle each kind of value, and numbers in the end go through
 * ReadNumber, which enforces the range that makes the narrowing casts lossless.
 * ReadDescriptionFile feeds it a file's text, and ImagePathOf later resolves the image name
 * against that file's folder.
 */
#include "package_description.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace kez {
namespace {

using nlohmann::json;

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::uppercase << std::hex << value;
  return out.str();
}

// Builds the dotted path used in errors: "primary" and "vid" give "primary.vid", while a root key
// stands alone.
std::string Join(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

// Integers come as JSON numbers or as strings: "0x1F" or "31".
std::uint64_t ReadNumber(const json& value, const std::string& field, std::uint64_t max) {
  std::uint64_t number = 0;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // The parser stores non-negative integers as unsigned, so the next branch sees negative ones.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    throw DescriptionError(field, "must not be negative (range 0.." + Hex(max) + ")");
  } else if (value.is_number_float()) {
    throw DescriptionError(field, "must be a whole number");
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // A bare "0x" is too short to count as hex; it is read as decimal and refused at the x. A
    // leading zero does not mean octal: "010" is 10.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const int base = hex ? 16 : 10;
    if (digits.empty()) throw DescriptionError(field, "\"" + text + "\" is not a number");
    for (char c : digits) {
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        throw DescriptionError(field, "\"" + text + "\" is not a number (write 31 or \"0x1F\")");
      // Tests before multiplying, since unsigned overflow would wrap silently to a small,
      // acceptable number. In decimal, 1844674407370955161 may still take a 5, which gives the
      // 64-bit maximum, but not a 6.
      if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
        throw DescriptionError(field, "\"" + text + "\" is out of range 0.." + Hex(max));
      number = number * base + digit;
    }
  } else {
    throw DescriptionError(field, "must be a number or a \"0x..\" string");
  }
  // Applies the caller's limit to both forms, JSON number and string.
  if (number > max) throw DescriptionError(field, Hex(number) + " is out of range 0.." + Hex(max));
  return number;
}

// Flags take true/false or the raw byte.
std::uint8_t ReadFlag(const json& value, const std::string& field) {
  // true becomes 1, but a number is kept as written, so 7 stays 7.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return static_cast<std::uint8_t>(ReadNumber(value, field, 0xFF));
}

// A misspelled optional key would otherwise go unnoticed and leave its field at the default.
void RefuseUnknownKeys(const json& object, const std::set<std::string>& known,
                       const std::string& parent) {
  for (const auto& item : object.items()) {
    if (!known.count(item.key())) throw DescriptionError(Join(parent, item.key()), "unknown key");
  }
}

// The reference points into `object`, so it is valid only while that JSON value lives unchanged.
const json& Required(const json& object, const std::string& key, const std::string& parent) {
  const auto it = object.find(key);
  if (it == object.end()) throw DescriptionError(Join(parent, key), "is missing");
  return *it;
}

// Must run before the keys of a nested value are looked up, so that a wrong type is reported under
// its own field name.
void RequireObject(const json& value, const std::string& field) {
  if (!value.is_object()) throw DescriptionError(field, "must be an object");
}

// A string other than the two names falls through to ReadNumber, so "1" and "0x01" work and
// "french" is refused as not a number.
std::uint8_t ReadLanguage(const json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "english") return 0;
    if (text == "chinese") return 1;
  }
  return static_cast<std::uint8_t>(ReadNumber(value, "language", 0xFF));
}

// Takes the raw byte or an object of booleans. In the object form an omitted device counts as
// false, so an empty object gives 0.
std::uint8_t ReadTargets(const json& value) {
  if (!value.is_object()) return static_cast<std::uint8_t>(ReadNumber(value, "targets", 0xFF));
  RefuseUnknownKeys(value, {"dongle", "keyboard_a", "keyboard_b"}, "targets");
  std::uint8_t targets = 0;
  const auto bit = [&](const char* key, std::uint8_t mask) {
    const auto it = value.find(key);
    if (it == value.end()) return;
    if (!it->is_boolean()) throw DescriptionError(Join("targets", key), "must be true or false");
    if (it->get<bool>()) targets |= mask;
  };
  bit("dongle", kTargetDongleBit);
  bit("keyboard_a", kTargetKeyboardABit);
  bit("keyboard_b", kTargetKeyboardBBit);
  return targets;
}

// Unlike the language, a string here must be one of the two names: the number 1 is accepted, the
// string "1" is not.
std::uint8_t ReadImageFormat(const json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "binary") return 1;
    if (text == "hex") return 0;
    throw DescriptionError("image_format", "\"" + text + "\" is not \"binary\" or \"hex\"");
  }
  return static_cast<std::uint8_t>(ReadNumber(value, "image_format", 0xFF));
}

void ReadIdPair(const json& object, const std::string& key, std::uint16_t& vid,
                std::uint16_t& pid) {
  const json& pair = Required(object, key, "");
  RequireObject(pair, key);
  RefuseUnknownKeys(pair, {"vid", "pid"}, key);
  vid = static_cast<std::uint16_t>(ReadNumber(Required(pair, "vid", key), key + ".vid", 0xFFFF));
  pid = static_cast<std::uint16_t>(ReadNumber(Required(pair, "pid", key), key + ".pid", 0xFFFF));
}

// An array of byte values, or a string of hex digit pairs ("0902 2200", spaces allowed).
std::size_t ReadDescriptor(const json& value, PackageSettings& settings) {
  std::vector<std::uint8_t> bytes;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      bytes.push_back(static_cast<std::uint8_t>(
          ReadNumber(value[i], "descriptor[" + std::to_string(i) + "]", 0xFF)));
  } else if (value.is_string()) {
    std::string digits;
    for (char c : value.get<std::string>()) {
      if (c == ' ') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        throw DescriptionError("descriptor", "holds a character that is not a hex digit");
      digits += c;
    }
    // Spaces are already gone, so pairs may straddle them: "0 902" counts as four digits and gives
    // 09 02.
    if (digits.size() % 2 != 0)
      throw DescriptionError("descriptor", "has an odd number of hex digits");
    // std::stoul cannot throw here, because each character was checked to be a hex digit and each
    // pair is complete.
    for (std::size_t i = 0; i < digits.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  } else {
    throw DescriptionError("descriptor", "must be an array of bytes or a hex string");
  }
  // Must precede the copy, which would otherwise run past the end of the fixed-size Descriptor.
  if (bytes.size() > settings.Descriptor.size())
    throw DescriptionError(
        "descriptor", "has " + std::to_string(bytes.size()) + " bytes, at most 32 fit the header");
  std::copy(bytes.begin(), bytes.end(), settings.Descriptor.begin());
  return bytes.size();
}

}  // namespace

// The base class is initialized before field_, so the message is built from `field` before it is
// moved away.
DescriptionError::DescriptionError(std::string field, const std::string& problem)
    : std::runtime_error(field.empty() ? problem : "field \"" + field + "\": " + problem),
      field_(std::move(field)) {}

PackageDescription ParseDescription(std::string_view jsonText) {
  json root;
  // Parser errors are rethrown as DescriptionError with an empty field, so callers have one type
  // to catch for bad JSON and bad fields alike.
  try {
    root = json::parse(jsonText);
  } catch (const json::parse_error& e) {
    throw DescriptionError("", std::string("not valid JSON: ") + e.what());
  }
  if (!root.is_object()) throw DescriptionError("", "the description must be a JSON object");

  RefuseUnknownKeys(root,
                    {"comment", "language", "targets", "image_format", "start_address", "chip_type",
                     "primary", "secondary", "set_descriptor", "descriptor", "descriptor_length",
                     "set_ids", "new_vid", "new_pid", "image"},
                    "");
  if (auto it = root.find("comment"); it != root.end() && !it->is_string())
    throw DescriptionError("comment", "must be a string");

  PackageDescription d;
  d.language = ReadLanguage(Required(root, "language", ""));
  d.targets = ReadTargets(Required(root, "targets", ""));
  d.imageFormat = ReadImageFormat(Required(root, "image_format", ""));
  d.startAddress = static_cast<std::uint16_t>(
      ReadNumber(Required(root, "start_address", ""), "start_address", 0xFFFF));
  PackageSettings& s = d.settings;
  s.ChipType =
      static_cast<std::uint8_t>(ReadNumber(Required(root, "chip_type", ""), "chip_type", 0xFF));
  ReadIdPair(root, "primary", s.PrimaryVid, s.PrimaryPid);
  ReadIdPair(root, "secondary", s.SecondaryVid, s.SecondaryPid);

  // The optional keys from here on change a setting only when present; otherwise PackageSettings
  // keeps its own default.
  if (auto it = root.find("set_descriptor"); it != root.end())
    s.SetDescriptor = ReadFlag(*it, "set_descriptor");
  std::size_t descriptorSize = 0;
  if (auto it = root.find("descriptor"); it != root.end()) descriptorSize = ReadDescriptor(*it, s);
  // The length follows the descriptor given, or is 0 without one. An explicit descriptor_length
  // then overrides it, so this order matters: 18 bytes with a descriptor_length of 9 store 9. That
  // value is limited by the array's capacity, not by the bytes supplied.
  s.DescriptorLength = static_cast<std::uint8_t>(descriptorSize);
  if (auto it = root.find("descriptor_length"); it != root.end())
    s.DescriptorLength =
        static_cast<std::uint8_t>(ReadNumber(*it, "descriptor_length", s.Descriptor.size()));
  if (auto it = root.find("set_ids"); it != root.end()) s.SetIds = ReadFlag(*it, "set_ids");
  if (auto it = root.find("new_vid"); it != root.end())
    s.NewVid = static_cast<std::uint16_t>(ReadNumber(*it, "new_vid", 0xFFFF));
  if (auto it = root.find("new_pid"); it != root.end())
    s.NewPid = static_cast<std::uint16_t>(ReadNumber(*it, "new_pid", 0xFFFF));

  const json& image = Required(root, "image", "");
  if (!image.is_string() || image.get<std::string>().empty())
    throw DescriptionError("image", "must name the image file");
  d.image = image.get<std::string>();
  return d;
}

PackageDescription ReadDescriptionFile(const std::filesystem::path& path) {
  // Binary mode hands the parser the file's bytes without line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DescriptionError("", "cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return ParseDescription(text.str());
}

std::filesystem::path ImagePathOf(const PackageDescription& description,
                                  const std::filesystem::path& descriptionFile) {
  // JSON text is UTF-8; a path from a plain std::string would take it through
  // Windows' ANSI code page.
  const std::filesystem::path image(
      std::u8string(description.image.begin(), description.image.end()));
  if (image.is_absolute()) return image;
  // If the description was named without a folder, parent_path is empty and the image is looked up
  // in the current directory.
  return descriptionFile.parent_path() / image;
}

}  // namespace kez
