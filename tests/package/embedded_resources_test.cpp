// The sample packages from res/package/, as built and embedded.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "crypto.h"
#include "hex_to_bin.h"
#include "package_header.h"
#include "package_loader.h"
#include "resources.h"
#include "support/file_contents.h"
#include "support/recording_ui.h"

namespace kez {
namespace {

using test::ReadBytes;

TEST(EmbeddedResources, HoldTheThreeBuiltFilesAndNothingElse) {
  const ResourceProvider& resources = EmbeddedResources();
  // The build defines these macros as the paths of the files it embedded, so the test compares the
  // program's own copy with the files on disk.
  const std::pair<int, const char*> files[] = {
      {151, KEZ_RESOURCE_151_FILE}, {152, KEZ_RESOURCE_152_FILE}, {153, KEZ_RESOURCE_153_FILE}};
  for (const auto& [id, path] : files) {
    const auto resource = resources.Find(id);
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(resource) << id;
    EXPECT_EQ(resource->size(), kImageBufferSize) << id;
    const auto file = ReadBytes(path);
    EXPECT_TRUE(std::equal(resource->begin(), resource->end(), file.begin(), file.end())) << id;
    // The digest taken at build time is the digest of what is embedded.
    EXPECT_EQ(resources.KnownSha256(id), crypto::Sha256(*resource)) << id;
  }
  // 150 and 154 are the neighbours on either side of the valid ids.
  EXPECT_FALSE(resources.Find(150));
  EXPECT_FALSE(resources.Find(154));
  EXPECT_FALSE(resources.KnownSha256(150));
}

TEST(EmbeddedResources, SamplePackageLoadsWithTheSampleSettings) {
  PackageState state;
  test::RecordingUi ui;
  // Loading fills the image buffer, flags and settings of state that the rest of the test reads,
  // so a failure stops here.
  ASSERT_EQ(LoadPackage(state, ui, EmbeddedResources()), 1);
  EXPECT_EQ(ui.Events(), (std::vector<test::UiEvent>{test::UiEvent::Status(
                             "Please do not unplug the dongle after you click start!!")}));
  EXPECT_EQ(state.UiLanguage.load(), 0);
  EXPECT_EQ(state.DongleEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardAEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardBEnabled.load(), 1);
  EXPECT_EQ(state.Settings.ChipType, 0x25);
  EXPECT_EQ(state.Settings.PrimaryVid, 0x4B45);
  EXPECT_EQ(state.Settings.PrimaryPid, 0x5A01);
  EXPECT_EQ(state.Settings.SecondaryVid, 0x4B45);
  EXPECT_EQ(state.Settings.SecondaryPid, 0x5A02);
  EXPECT_EQ(state.Settings.SetDescriptor, 0);
  EXPECT_EQ(state.Settings.SetIds, 0);

  const PackageHeader h = *ReadHeader(state.ImageBuffer);
  EXPECT_EQ(h.targets, 0x0D);
  // The package holds the dongle image as HEX text, not as binary, which is why it goes through
  // HexToBin below.
  EXPECT_FALSE(h.IsBinaryImage());
  EXPECT_EQ(h.startAddress, 0x1000);
  // The dongle image converts, lies below 0x08000000 and carries generation 2.
  const auto text = ImageDataOf(state.ImageBuffer);
  ASSERT_EQ(text.size(), h.imageLength);
  std::vector<std::uint8_t> work(kHexWorkAreaSize);
  std::uint32_t end = 0, lowest = 0;
  ASSERT_EQ(
      HexToBin(text.data(), static_cast<std::uint32_t>(text.size()), work.data(), end, lowest), 1);
  // The text's lowest address agrees with the header's startAddress.
  EXPECT_EQ(lowest, 0x1000u);
  EXPECT_GT(end - lowest, 1024u);
  // The work area is indexed by address, so byte 8 of the image is at lowest + 8. Its upper four
  // bits hold the generation.
  EXPECT_EQ(work[lowest + 8] >> 4, 0x2);
}

TEST(EmbeddedResources, KeyboardSlotsAreDifferentBinaryImagesOfGenerationTwo) {
  PackageState state;
  test::RecordingUi ui;
  std::vector<std::vector<std::uint8_t>> images;
  for (int slot : {0, 1}) {
    ASSERT_EQ(LoadKeyboardImage(state, ui, EmbeddedResources(), slot), 1);
    const PackageHeader h = *ReadHeader(state.ImageBuffer);
    EXPECT_TRUE(h.IsBinaryImage());
    EXPECT_EQ(h.startAddress, 0x1000);
    const auto image = ImageDataOf(state.ImageBuffer);
    ASSERT_GT(image.size(), 1024u);
    // A binary image has no address offset, so byte 8 is counted from its own start.
    EXPECT_EQ(image[8] >> 4, 0x2);
    // Copied out because loading the next slot writes to the same ImageBuffer.
    images.emplace_back(image.begin(), image.end());
  }
  EXPECT_NE(images[0], images[1]);
  // Loading a keyboard image shows no status, unlike LoadPackage above.
  EXPECT_TRUE(ui.Events().empty());
}

}  // namespace
}  // namespace kez
