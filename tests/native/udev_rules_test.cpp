// The udev rules: the package's pairs, interface 4 only, uaccess.
#include "udev_rules.h"

#ifdef KEZ_UDEV_RULES_FILE
#include "package_description.h"
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kez {
namespace {

// Checks the text from MakeUdevRules by counting fragments in it, so a missing rule and a repeated
// one both fail. The last test is built only when KEZ_UDEV_RULES_FILE is defined; it compares that
// file, byte for byte, with what MakeUdevRules gives for the package description's settings.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(UdevRules, MatchThePackagePairsOnInterfaceFour) {
  const std::string rules = MakeUdevRules(0x4B45, 0x5A01, 0x04D9, 0xA0F2);
  EXPECT_EQ(
      Count(rules,
            "ATTRS{idVendor}==\"4b45\", ATTRS{idProduct}==\"5a01\", GOTO=\"kez_iaptool_device\""),
      1u);
  EXPECT_EQ(
      Count(rules,
            "ATTRS{idVendor}==\"04d9\", ATTRS{idProduct}==\"a0f2\", GOTO=\"kez_iaptool_device\""),
      1u);
  EXPECT_EQ(Count(rules, "SUBSYSTEM!=\"hidraw\", GOTO=\"kez_iaptool_end\""), 1u);
  EXPECT_EQ(Count(rules, "ATTRS{bInterfaceNumber}==\"04\", TAG+=\"uaccess\""), 1u);
  // Together with the line before, this shows that the interface 4 rule is the only one that adds
  // a tag.
  EXPECT_EQ(Count(rules, "TAG+="), 1u);
  // Every GOTO has its label.
  EXPECT_EQ(Count(rules, "LABEL=\"kez_iaptool_device\""), 1u);
  EXPECT_EQ(Count(rules, "LABEL=\"kez_iaptool_end\""), 1u);
  // A udev GOTO jumps forward, so the tagging rule must stand after the label to be reached by a
  // matching device.
  EXPECT_LT(rules.find("LABEL=\"kez_iaptool_device\""), rules.find("TAG+="));
}

TEST(UdevRules, SamePairTwiceAndEmptyPairAreWrittenOnce) {
  EXPECT_EQ(Count(MakeUdevRules(0x4B45, 0x5A01, 0x4B45, 0x5A01), "idVendor"), 1u);
  // A second pair of 0:0 adds no match; the one idVendor counted belongs to the first pair.
  EXPECT_EQ(Count(MakeUdevRules(0x4B45, 0x5A01, 0, 0), "idVendor"), 1u);
}

#ifdef KEZ_UDEV_RULES_FILE
TEST(UdevRules, BuiltFileFollowsThePackageDescription) {
  std::ifstream in(KEZ_UDEV_RULES_FILE);
  ASSERT_TRUE(in) << KEZ_UDEV_RULES_FILE;
  std::stringstream text;
  text << in.rdbuf();
  const auto& s = ReadDescriptionFile(KEZ_PACKAGE_DESCRIPTION).settings;
  EXPECT_EQ(text.str(), MakeUdevRules(s.PrimaryVid, s.PrimaryPid, s.SecondaryVid, s.SecondaryPid));
  // Without this, a description with no primary vendor id could still pass, since both sides would
  // be built from the same zero.
  EXPECT_NE(s.PrimaryVid, 0);
}
#endif

}  // namespace
}  // namespace kez
