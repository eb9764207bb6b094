// The advice for interfaces this user may not open, from the library's view
// of the bus: which interfaces it names, and for the upgrade only its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_words.h"

namespace kez::cli {
namespace {

// Builds a record refused for lack of permission. `opened` and `virtualBus` are not set here, so a
// test that wants either sets it afterwards; a nullopt number goes with a path that has no mi_
// part.
InterfaceRecord Denied(const std::string& path, std::uint16_t vid, std::uint16_t pid,
                       std::optional<int> number, bool iapInterface) {
  InterfaceRecord r;
  r.path = path;
  r.interfaceNumber = number;
  r.permissionDenied = true;
  r.iapInterface = iapInterface;
  r.vendorId = vid;
  r.productId = pid;
  return r;
}

TEST(AccessWords, NamesEachDeniedNodeOnceAndOnlyTheUpgradesForTheUpgrade) {
  InterfaceRecord open;
  open.path = "/dev/hidraw0&vid_4b45&pid_5a11&mi_02";
  open.opened = true;
  InterfaceRecord virtualBus = Denied("vhid:kbd&vid_4b45&pid_5a11&mi_04", 0x4B45, 0x5A11, 4, true);
  virtualBus.virtualBus = true;
  const std::vector<InterfaceRecord> records{
      open,
      Denied("/dev/hidraw1&vid_4b45&pid_5a11&mi_04", 0x4B45, 0x5A11, 4, true),
      Denied("/dev/hidraw2&vid_4b45&pid_5a11&mi_00&col01", 0x4B45, 0x5A11, 0,
             false),  // its keyboard
      Denied("/dev/hidraw2&vid_4b45&pid_5a11&mi_00&col02", 0x4B45, 0x5A11, 0, false),  // same node
      Denied("/dev/hidraw3&vid_4b45&pid_5a12&mi_04", 0x4B45, 0x5A12, 4, true),
      Denied("/dev/hidraw4&vid_046d&pid_b010&mi_04", 0x046D, 0xB010, 4, true),  // somebody's mouse
      Denied("/dev/hidraw7&vid_046d&pid_b010", 0x046D, 0xB010, std::nullopt, false),
      virtualBus,
  };
  const std::vector<DeniedHidNode> denied = DeniedNodes(records);
  // Eight records come down to five nodes: the opened one was not denied, the one on the virtual
  // bus is left out, and the two hidraw2 collections count once. That leaves hidraw 1, 2, 3, 4 and
  // 7.
  ASSERT_EQ(denied.size(), 5u);

  const std::string text = HidAccessAdvice(denied);
  EXPECT_EQ(text.rfind("No permission to open these HID interfaces:\n", 0), 0u) << text;
  EXPECT_NE(text.find("  4b45:5a11 interface 4  /dev/hidraw1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  4b45:5a11 interface 0  /dev/hidraw2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  046d:b010  /dev/hidraw7\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("vhid:"), std::string::npos) << text;
  EXPECT_NE(text.find("udev rules"), std::string::npos);
  EXPECT_NE(text.find("plug it in again"), std::string::npos);

  // Both the ids and iapInterface have to match. hidraw2 has a listed id but is no upgrade
  // interface, and hidraw4 is one but has other ids, so hidraw1 and hidraw3 stay, in record order.
  const auto kept = KeepDeviceNodes(denied, {{0x4B45, 0x5A11}, {0x4B45, 0x5A12}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, records[1].path);
  EXPECT_EQ(kept[1].path, records[4].path);
  // An empty list gives an empty text, without even the heading, whether filtering emptied it or
  // it began that way.
  EXPECT_EQ(HidAccessAdvice(KeepDeviceNodes(denied, {{0x1234, 0x5678}})), "");
  EXPECT_EQ(HidAccessAdvice({}), "");
}

}  // namespace
}  // namespace kez::cli
