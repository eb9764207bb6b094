// The report descriptor parser against descriptors of real devices (with the
// lengths that the other platforms' HID stack reports for them) and against
// hand-made descriptors for the rules and the malformed cases.
#include "common/hid_descriptor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/file_contents.h"

namespace iap {
namespace {

using Bytes = std::vector<std::uint8_t>;

using kez::test::ReadBytes;

TEST(HidDescriptorRealDevices, AgreeWithEveryRecordedCase) {
  const std::filesystem::path dir = KEZ_HID_DESCRIPTOR_DATA;
  std::ifstream expectedFile(dir / "expected.json");
  ASSERT_TRUE(expectedFile) << "descriptor data missing: " << dir;
  const auto expected = nlohmann::json::parse(expectedFile);
  ASSERT_FALSE(expected.empty());
  for (const auto& entry : expected) {
    const std::string name = entry.at("name");
    SCOPED_TRACE(name);
    const Bytes descriptor = ReadBytes(dir / (name + ".bin"));
    ASSERT_EQ(descriptor.size(), entry.at("bytes").get<std::size_t>());
    const auto info = ParseHidReportDescriptor(descriptor);
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->collections.size(), 1u);
    const HidCollectionCaps& caps = info->collections[0];
    EXPECT_EQ(caps.usagePage, entry.at("usage_page").get<int>());
    EXPECT_EQ(caps.usage, entry.at("usage").get<int>());
    EXPECT_EQ(caps.inputLength, entry.at("input").get<std::uint32_t>());
    EXPECT_EQ(caps.outputLength, entry.at("output").get<std::uint32_t>());
    EXPECT_EQ(caps.featureLength, entry.at("feature").get<std::uint32_t>());

    // Every cut-short copy is refused or parsed, never read past its end.
    for (std::size_t cut = 0; cut < descriptor.size(); ++cut) {
      const Bytes prefix(descriptor.begin(), descriptor.begin() + static_cast<std::ptrdiff_t>(cut));
      (void)ParseHidReportDescriptor(prefix);
    }
  }
}

// The interface that carries the IAP reports: one vendor collection, 64-byte
// input and output reports, no report ids.
const Bytes kIapVendorDescriptor = {0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
                                    0x09, 0x01,        // Usage 1
                                    0xA1, 0x01,        // Collection (application)
                                    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                                    0x95, 0x40, 0x09, 0x01, 0x81, 0x02,  // Input, 64 x 8 bits
                                    0x09, 0x01, 0x91, 0x02,              // Output, 64 x 8 bits
                                    0xC0};

TEST(HidDescriptorRules, IapVendorInterfaceIs65By65) {
  const auto info = ParseHidReportDescriptor(kIapVendorDescriptor);
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->collections.size(), 1u);
  EXPECT_EQ(info->collections[0].usagePage, 0xFF00);
  EXPECT_EQ(info->collections[0].usage, 1);
  EXPECT_EQ(info->collections[0].inputLength, 65u);
  EXPECT_EQ(info->collections[0].outputLength, 65u);
  EXPECT_EQ(info->collections[0].featureLength, 0u);
  EXPECT_FALSE(info->usesReportIds);
}

struct CapsCase {
  const char* what;
  Bytes descriptor;
  std::vector<HidCollectionCaps> expected;
  bool usesReportIds;
};

void PrintTo(const CapsCase& c, std::ostream* os) { *os << c.what; }

class HidDescriptorCaps : public testing::TestWithParam<CapsCase> {};

TEST_P(HidDescriptorCaps, Lengths) {
  const CapsCase& c = GetParam();
  const auto info = ParseHidReportDescriptor(c.descriptor);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->usesReportIds, c.usesReportIds);
  ASSERT_EQ(info->collections.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = info->collections[i];
    const auto& want = c.expected[i];
    EXPECT_EQ(got.usagePage, want.usagePage);
    EXPECT_EQ(got.usage, want.usage);
    EXPECT_EQ(got.inputLength, want.inputLength);
    EXPECT_EQ(got.outputLength, want.outputLength);
    EXPECT_EQ(got.featureLength, want.featureLength);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HidDescriptorCaps,
    testing::Values(
        // Push keeps size 8 / count 2 aside; the 3 x 16 bits in between and
        // the 2 x 8 after Pop make 64 bits.
        CapsCase{"push-pop",
                 {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0xA4,
                  0x75, 0x10, 0x95, 0x03, 0x81, 0x02, 0xB4, 0x81, 0x02, 0xC0},
                 {{0x01, 0x02, 9, 0, 0}},
                 false},
        // A long item (no tag is defined) is stepped over whole.
        CapsCase{"long-item",
                 {0xFE, 0x03, 0x10, 0xAA, 0xBB, 0xCC, 0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75,
                  0x01, 0x95, 0x03, 0x81, 0x02, 0xC0},
                 {{0x01, 0x06, 2, 0, 0}},
                 false},
        // Report ids: the largest report per type within each top-level
        // collection; nested collections count toward their top level.
        CapsCase{"report-ids-two-collections",
                 {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
                  0x08, 0x81, 0x02, 0x85, 0x02, 0x95, 0x02, 0x81, 0x02, 0xA1, 0x00,
                  0x95, 0x01, 0x81, 0x03, 0xC0, 0xB1, 0x02, 0xC0, 0x06, 0x00, 0xFF,
                  0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x95, 0x40, 0x91, 0x02, 0xC0},
                 {{0x01, 0x06, 9, 0, 2}, {0xFF00, 0x01, 0, 65, 0}},
                 true},
        // A four-byte usage names its own page.
        CapsCase{"extended-usage",
                 {0x05, 0x01, 0x0B, 0x03, 0x00, 0xA0, 0xFF, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x04,
                  0xB1, 0x02, 0xC0},
                 {{0xFFA0, 0x03, 0, 0, 5}},
                 false},
        // Constant padding and a report with no data bits both count.
        CapsCase{"padding-and-empty",
                 {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x09, 0x81, 0x03,
                  0x95, 0x00, 0x91, 0x02, 0xC0},
                 {{0xFF00, 0x01, 3, 1, 0}},
                 false}),
    [](const testing::TestParamInfo<CapsCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

struct MalformedCase {
  const char* what;
  Bytes descriptor;
};

Bytes PushOverflow() {
  Bytes d = {0xA1, 0x01};
  d.insert(d.end(), 65, 0xA4);
  d.insert(d.end(), 65, 0xB4);
  d.push_back(0xC0);
  return d;
}

TEST(HidDescriptorMalformed, Refused) {
  const std::vector<MalformedCase> cases = {
      {"empty", {}},
      {"short item cut", {0x06, 0x00}},
      {"long item cut", {0xFE, 0x05, 0x10, 0x00}},
      {"long item header cut", {0xFE, 0x05}},
      {"end without collection", {0xC0}},
      {"collection left open", {0x05, 0x01, 0x09, 0x01, 0xA1, 0x01}},
      {"pop without push", {0xA1, 0x01, 0xB4, 0xC0}},
      {"report id 0", {0xA1, 0x01, 0x85, 0x00, 0xC0}},
      {"report id above 255", {0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0}},
      {"data outside a collection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
      {"no collection", {0x05, 0x01, 0x09, 0x02}},
      // 32 bits x 4097 is one bit-count over the kernel's largest report.
      {"report too long", {0xA1, 0x01, 0x75, 0x20, 0x96, 0x01, 0x10, 0x81, 0x02, 0xC0}},
      {"report grows too long",
       {0xA1, 0x01, 0x75, 0x20, 0x96, 0x00, 0x10, 0x81, 0x02, 0x95, 0x01, 0x81, 0x02, 0xC0}},
      {"huge size times count",
       {0xA1, 0x01, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0xC0}},
      {"push stack overflow", PushOverflow()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseHidReportDescriptor(c.descriptor).has_value()) << c.what;
  }
  // Exactly the kernel's largest report still passes.
  const Bytes largest = {0xA1, 0x01, 0x75, 0x20, 0x96, 0x00, 0x10, 0x81, 0x02, 0xC0};
  const auto info = ParseHidReportDescriptor(largest);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->collections[0].inputLength, kHidMaxReportBytes + 1);
}

}  // namespace
}  // namespace iap
