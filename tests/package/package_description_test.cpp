/*
 * Checks how a JSON package description becomes a PackageDescription and how a bad one is refused.
 * The parser tests mostly start from the document built by Minimal, change it, dump it to text and
 * hand that to ParseDescription. Accepted input is compared field by field, while refused input
 * must throw a DescriptionError. The last test covers ImagePathOf, which works on a description
 * filled in by hand.
 */
#include "package_description.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kez {
namespace {

using nlohmann::json;

// Numbers appear here as JSON integers, hex strings and decimal strings: 19269 is 0x4B45 and
// "23042" is 0x5A02. Optional keys are left out so that a test can see their defaults.
json Minimal() {
  return json{{"language", 0},
              {"targets", {{"dongle", true}, {"keyboard_a", false}, {"keyboard_b", true}}},
              {"image_format", "hex"},
              {"start_address", "0x1000"},
              {"chip_type", "0x25"},
              {"primary", {{"vid", "0x4B45"}, {"pid", "0x5A01"}}},
              {"secondary", {{"vid", 19269}, {"pid", "23042"}}},
              {"image", "dongle.hex"}};
}

TEST(PackageDescription, MinimalDescriptionHasDefaults) {
  const PackageDescription d = ParseDescription(Minimal().dump());
  EXPECT_EQ(d.language, 0);
  // The targets object becomes a bit mask: dongle gives 0x01 and keyboard_b gives 0x08, while
  // keyboard_a is false and leaves 0x04 clear.
  EXPECT_EQ(d.targets, 0x09);
  EXPECT_EQ(d.imageFormat, 0);
  EXPECT_EQ(d.startAddress, 0x1000);
  EXPECT_EQ(d.settings.ChipType, 0x25);
  EXPECT_EQ(d.settings.PrimaryVid, 0x4B45);
  EXPECT_EQ(d.settings.PrimaryPid, 0x5A01);
  EXPECT_EQ(d.settings.SecondaryVid, 0x4B45);
  EXPECT_EQ(d.settings.SecondaryPid, 0x5A02);
  EXPECT_EQ(d.settings.SetDescriptor, 0);
  EXPECT_EQ(d.settings.SetIds, 0);
  EXPECT_EQ(d.settings.NewVid, 0);
  EXPECT_EQ(d.settings.NewPid, 0);
  EXPECT_EQ(d.settings.DescriptorLength, 0);
  EXPECT_EQ(d.settings.Descriptor, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(d.image, "dongle.hex");
}

TEST(PackageDescription, EveryFieldCanBeSet) {
  json j = Minimal();
  j["language"] = "chinese";
  // A string mask may stand in place of the object: 0x0D is 0x01 + 0x04 + 0x08.
  j["targets"] = "0x0D";
  j["image_format"] = "binary";
  j["set_descriptor"] = true;
  j["descriptor"] = "12 01 00 02";
  j["set_ids"] = 3;
  j["new_vid"] = "0xFFFF";
  j["new_pid"] = 1;
  j["comment"] = "anything";
  const PackageDescription d = ParseDescription(j.dump());
  EXPECT_EQ(d.language, 1);
  EXPECT_EQ(d.targets, 0x0D);
  EXPECT_EQ(d.imageFormat, 1);
  EXPECT_EQ(d.settings.SetDescriptor, 1);
  // Without descriptor_length the length is the number of bytes given, here four, and the array
  // stays zero from index 4 on.
  EXPECT_EQ(d.settings.DescriptorLength, 4);
  EXPECT_EQ(d.settings.Descriptor[0], 0x12);
  EXPECT_EQ(d.settings.Descriptor[3], 0x02);
  EXPECT_EQ(d.settings.Descriptor[4], 0x00);
  // The number is kept as given, not reduced to 1 as a boolean would be.
  EXPECT_EQ(d.settings.SetIds, 3);
  EXPECT_EQ(d.settings.NewVid, 0xFFFF);
  EXPECT_EQ(d.settings.NewPid, 1);

  j["descriptor"] = json::array({9, "0x21", 255});
  // An explicit length wins over the three bytes listed in the array.
  j["descriptor_length"] = 32;
  const PackageDescription e = ParseDescription(j.dump());
  EXPECT_EQ(e.settings.DescriptorLength, 32);
  EXPECT_EQ(e.settings.Descriptor[1], 0x21);
  EXPECT_EQ(e.settings.Descriptor[2], 0xFF);
}

struct BadCase {
  std::string name;
  std::string pointer;  // JSON pointer to change ("" = leave) ...
  json value;           // ... to this value (null = remove the key)
  std::string field;    // the field the error must name
  friend std::ostream& operator<<(std::ostream& out, const BadCase& c) { return out << c.name; }
};

class RefusedDescription : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusedDescription, ErrorNamesTheField) {
  const BadCase& c = GetParam();
  json j = Minimal();
  const json::json_pointer pointer(c.pointer);
  if (c.value.is_null()) {
    // Erasing needs the parent object and the last part of the path: for /secondary/pid these are
    // the object at /secondary and the key pid. For a top-level key the parent is the whole
    // document.
    j[pointer.parent_pointer()].erase(pointer.back());
  } else {
    // Assigning through a JSON pointer adds a key that is absent, which is how unknown keys such
    // as colour get in.
    j[pointer] = c.value;
  }
  try {
    ParseDescription(j.dump());
    // Leaves the test at once. An exception of another type is not caught below and fails the test
    // too.
    FAIL() << "accepted";
  } catch (const DescriptionError& e) {
    EXPECT_EQ(e.field(), c.field);
    // The quotes are part of the search, so a message naming just "descriptor" does not satisfy
    // the case that expects "descriptor[1]".
    EXPECT_NE(std::string(e.what()).find("\"" + c.field + "\""), std::string::npos) << e.what();
  }
}

// Several values sit one step past a limit: 0x10000 and 65536 for 16 bits, 256 for a byte, 33 for
// the descriptor length, and 66 hex digits, which make 33 bytes. The names become part of the test
// names, so they must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Fields, RefusedDescription,
    ::testing::Values(
        BadCase{"VidTooLarge", "/primary/vid", "0x10000", "primary.vid"},
        BadCase{"PidNegative", "/secondary/pid", -1, "secondary.pid"},
        BadCase{"PidMissing", "/secondary/pid", nullptr, "secondary.pid"},
        BadCase{"ChipTypeTooLarge", "/chip_type", 256, "chip_type"},
        BadCase{"ChipTypeMissing", "/chip_type", nullptr, "chip_type"},
        BadCase{"ChipTypeFraction", "/chip_type", 1.5, "chip_type"},
        BadCase{"StartAddressNotANumber", "/start_address", "0x10G0", "start_address"},
        BadCase{"StartAddressTooLarge", "/start_address", 65536, "start_address"},
        BadCase{"LanguageWord", "/language", "french", "language"},
        BadCase{"LanguageTooLarge", "/language", 256, "language"},
        BadCase{"UnknownTopKey", "/colour", "blue", "colour"},
        BadCase{"UnknownTargetKey", "/targets/mouse", true, "targets.mouse"},
        BadCase{"TargetNotBool", "/targets/dongle", "yes", "targets.dongle"},
        BadCase{"UnknownIdKey", "/primary/serial", 1, "primary.serial"},
        BadCase{"ImageFormatWord", "/image_format", "elf", "image_format"},
        BadCase{"ImageMissing", "/image", nullptr, "image"},
        BadCase{"ImageEmpty", "/image", "", "image"},
        BadCase{"DescriptorTooLong", "/descriptor", std::string(66, 'A'), "descriptor"},
        BadCase{"DescriptorOddDigits", "/descriptor", "123", "descriptor"},
        BadCase{"DescriptorByteTooLarge", "/descriptor", json::array({1, 300}), "descriptor[1]"},
        BadCase{"DescriptorLengthTooLarge", "/descriptor_length", 33, "descriptor_length"},
        BadCase{"NewVidTooLarge", "/new_vid", "0x1FFFF", "new_vid"},
        BadCase{"SetIdsWord", "/set_ids", "yes", "set_ids"},
        BadCase{"PrimaryNotObject", "/primary", 5, "primary"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// The inputs are broken JSON, valid JSON that is not an object, and empty text. A parser exception
// of the JSON library that got through would fail these checks.
TEST(PackageDescription, MalformedDocumentsAreRefused) {
  EXPECT_THROW(ParseDescription("{"), DescriptionError);
  EXPECT_THROW(ParseDescription("[]"), DescriptionError);
  EXPECT_THROW(ParseDescription(""), DescriptionError);
}

TEST(PackageDescription, ImagePathIsRelativeToTheDescription) {
  PackageDescription d;
  d.image = "images/a.bin";
  EXPECT_EQ(ImagePathOf(d, "/src/res/p.json"), std::filesystem::path("/src/res/images/a.bin"));
  // An absolute image path replaces the description's directory instead of being appended to it.
  d.image = "/abs/a.bin";
  EXPECT_EQ(ImagePathOf(d, "/src/res/p.json"), std::filesystem::path("/abs/a.bin"));
}

}  // namespace
}  // namespace kez
