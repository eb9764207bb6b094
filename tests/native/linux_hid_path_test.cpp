// Interface paths of hidraw nodes: what is written, and what opening accepts.
#include "linux_hid_path.h"

#include <gtest/gtest.h>

#include "access_advice.h"

namespace iap {
namespace {

// One path object goes through three states. Numbers come out as zero-padded lower-case hex, four
// digits for the ids and two for the interface, so interface 0x0B becomes mi_0b.
TEST(HidrawPath, FormatCarriesTheSearchMarkers) {
  HidrawPath path;
  path.devnode = "/dev/hidraw3";
  path.number = 3;
  path.vid = 0x05AC;
  path.pid = 0x024F;
  path.usbInterface = 4;
  EXPECT_EQ(FormatHidrawPath(path), "/dev/hidraw3&vid_05ac&pid_024f&mi_04");
  path.usbInterface = 0x0B;
  path.collection = 2;
  EXPECT_EQ(FormatHidrawPath(path), "/dev/hidraw3&vid_05ac&pid_024f&mi_0b&col02");
  // An empty optional drops its marker altogether instead of writing a zero, because interface 0
  // is a real interface and must stay distinct from "none".
  path.usbInterface.reset();
  path.collection.reset();
  EXPECT_EQ(FormatHidrawPath(path), "/dev/hidraw3&vid_05ac&pid_024f");
}

// Parses text into fields and formats them back. The final comparison catches a field that is read
// correctly but written differently.
TEST(HidrawPath, ParseRoundTrips) {
  const auto path = ParseHidrawPath("/dev/hidraw12&vid_4b45&pid_5a01&mi_04&col03");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->devnode, "/dev/hidraw12");
  EXPECT_EQ(path->number, 12u);
  EXPECT_EQ(path->vid, 0x4B45);
  EXPECT_EQ(path->pid, 0x5A01);
  EXPECT_EQ(path->usbInterface, 4);
  EXPECT_EQ(path->collection, 3u);
  EXPECT_EQ(FormatHidrawPath(*path), "/dev/hidraw12&vid_4b45&pid_5a01&mi_04&col03");

  // Markers are optional: a plain node path parses, and its interface and collection stay empty
  // rather than 0.
  const auto bare = ParseHidrawPath("/dev/hidraw0");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->vid || bare->pid || bare->usbInterface || bare->collection);
}

// Each text must be refused as a whole, not parsed up to the bad part. Among the cases are
// upper-case hex, wrong digit counts, collection 0, a repeated marker, an unknown marker, and a
// trailing blank or newline.
TEST(HidrawPath, OnlyHidrawNodesWithWellFormedMarkersAreAccepted) {
  for (const char* text : {
           "",
           "/dev/hidraw",
           "/dev/hidrawX",
           "/dev/hidraw-1",
           "/dev/hidraw1234567890",
           "/dev/../dev/hidraw0",
           "/dev/hidraw0/../../etc/passwd",
           "/etc/passwd",
           "hidraw0",
           "/dev/hidraw0 ",
           "/dev/ttyS0&vid_4b45",
           "vhid:dev&vid_4b45&pid_5a01&mi_04",
           "/dev/hidraw0&",
           "/dev/hidraw0&&vid_4b45",
           "/dev/hidraw0&vid_4B45",
           "/dev/hidraw0&vid_4b4",
           "/dev/hidraw0&vid_4b455",
           "/dev/hidraw0&mi_4",
           "/dev/hidraw0&MI_04",
           "/dev/hidraw0&col00",
           "/dev/hidraw0&col1",
           "/dev/hidraw0&col100",
           "/dev/hidraw0&vid_4b45&vid_4b45",
           "/dev/hidraw0&usage_0001",
           "/dev/hidraw0\n&vid_4b45",
       }) {
    // The quotes keep the empty text and the trailing blank visible in a failure message.
    EXPECT_FALSE(ParseHidrawPath(text).has_value()) << '"' << text << '"';
  }
}

// No nodes gives an empty text. Otherwise each line shows the bare device node, with the markers
// cut off its path, and the interface part appears only where a number is known.
TEST(HidAccessAdvice, NamesTheNodesAndTheFix) {
  EXPECT_EQ(HidAccessAdvice({}), "");
  const std::string text =
      HidAccessAdvice({{"/dev/hidraw5&vid_4b45&pid_5a01&mi_04", 0x4B45, 0x5A01, 4},
                       {"/dev/hidraw7&vid_046d&pid_b010", 0x046D, 0xB010, std::nullopt}});
  EXPECT_NE(text.find("4b45:5a01 interface 4  /dev/hidraw5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("046d:b010  /dev/hidraw7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("udev rules"), std::string::npos);
  EXPECT_NE(text.find("plug it in again"), std::string::npos);
}

}  // namespace
}  // namespace iap
