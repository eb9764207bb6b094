/*
 * Checks the packer's output by reading it back in two ways: Unscramble undoes a resource for
 * comparison with BuildPlainPackage, and LoadPackage takes one from MapResources into a package
 * state whose fields are then compared with the description. DistinctDescription and seeded random
 * bytes supply the input, so a failure repeats on the next run. The other cases hold the image
 * length at its ends, zero and kMaxImageLength.
 */
#include "packer.h"

#include <gtest/gtest.h>

#include "package_header.h"
#include "package_loader.h"
#include "support/map_resources.h"
#include "support/recording_ui.h"
#include "test_packages.h"

namespace kez {
namespace {

TEST(Packer, ResourceIsTwoMebibytesAndUnscramblesToThePlainPackage) {
  const PackageDescription d = test::DistinctDescription();
  const auto image = test::RandomBytes(1000, 4);
  const auto resource = BuildResource(d, image);
  ASSERT_EQ(resource.size(), kImageBufferSize);
  auto plain = resource;
  // Works in place, hence the copy; a second application of the same XOR pattern restores the
  // plain bytes.
  Unscramble(plain);
  EXPECT_EQ(plain, BuildPlainPackage(d, image));
  EXPECT_TRUE(HasPackageMagic(plain));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), plain.begin() + kHeaderLength));
  // Zero padding after the image.
  EXPECT_TRUE(std::all_of(plain.begin() + kHeaderLength + image.size(), plain.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST(Packer, RoundTripThroughLoadPackageSeesEveryField) {
  const PackageDescription d = test::DistinctDescription();
  const auto image = test::RandomBytes(4321, 8);
  test::MapResources resources;
  resources.Set(kPackageResourceId, BuildResource(d, image));
  PackageState state;
  test::RecordingUi ui;
  // ASSERT ends the test on a failed load, before the header is dereferenced.
  ASSERT_EQ(LoadPackage(state, ui, resources), 1);

  const PackageHeader h = *ReadHeader(state.ImageBuffer);
  EXPECT_EQ(h.language, d.language);
  EXPECT_EQ(h.targets, d.targets);
  EXPECT_EQ(h.imageFormat, d.imageFormat);
  EXPECT_EQ(h.startAddress, d.startAddress);
  EXPECT_EQ(h.imageLength, image.size());
  EXPECT_EQ(state.UiLanguage.load(), d.language);
  // DistinctDescription sets targets to 0x0D, for which all three flags are expected on.
  EXPECT_EQ(state.DongleEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardAEnabled.load(), 1);
  EXPECT_EQ(state.KeyboardBEnabled.load(), 1);
  EXPECT_EQ(state.Settings, d.settings);
  const auto data = ImageDataOf(state.ImageBuffer);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), image);
}

TEST(Packer, ImageUpToTheLimitFitsAndOneMoreIsRefused) {
  const PackageDescription d = test::DistinctDescription();
  EXPECT_EQ(BuildResource(d, std::vector<std::uint8_t>(kMaxImageLength, 1)).size(),
            kImageBufferSize);
  // Caught by hand because the field named by the error is checked too.
  try {
    BuildResource(d, std::vector<std::uint8_t>(kMaxImageLength + 1, 1));
    FAIL() << "accepted";
  } catch (const DescriptionError& e) {
    EXPECT_EQ(e.field(), "image");
  }
}

TEST(Packer, EmptyImageIsAllowed) {
  const auto plain = BuildPlainPackage(test::DistinctDescription(), {});
  EXPECT_EQ(ReadHeader(plain)->imageLength, 0u);
}

}  // namespace
}  // namespace kez
