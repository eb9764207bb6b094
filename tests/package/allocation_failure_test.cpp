// The loaders when the 2 MiB working buffer cannot be had. Its own program:
// it replaces the global allocation functions to refuse that one size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "package_loader.h"
#include "support/map_resources.h"
#include "support/recording_ui.h"
#include "test_packages.h"

namespace {
// Makes allocations of one size fail on demand and checks how the two loaders report it. While
// this flag is set, the replaced operator new throws for requests of exactly kImageBufferSize and
// serves other sizes from malloc, so strings and the recorded UI events still work. The test
// prepares its state and resources first, raises the flag for a single loader call and lowers it
// before checking the results.
std::atomic<bool> refuseWorkingBuffers{false};
}

// GCC cannot see that these replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (refuseWorkingBuffers && size == kez::kImageBufferSize) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwarding puts array requests through the same size check.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kez {
namespace {

struct AllocCase {
  bool slot;
  int language;
  std::string text;
  // googletest prints the parameter with this operator, so a failure names the loader and
  // language.
  friend std::ostream& operator<<(std::ostream& out, const AllocCase& c) {
    return out << (c.slot ? "slot" : "package") << ", UiLanguage " << c.language;
  }
};

class AllocationFailure : public ::testing::TestWithParam<AllocCase> {};

TEST_P(AllocationFailure, ShowsTheMessageAndChangesNothing) {
  const AllocCase& c = GetParam();
  PackageState state;
  state.UiLanguage = c.language;
  // 0x3C is a marker: if the loader changed even one byte of the image, the count at the end would
  // fall below kImageBufferSize.
  std::fill(state.ImageBuffer.begin(), state.ImageBuffer.end(), 0x3C);
  test::MapResources resources;
  for (int id : {kPackageResourceId, kKeyboardAResourceId, kKeyboardBResourceId})
    resources.Set(id, BuildResource(test::DistinctDescription(), {}));
  test::RecordingUi ui;

  refuseWorkingBuffers = true;
  const int result =
      c.slot ? LoadKeyboardImage(state, ui, resources, 0) : LoadPackage(state, ui, resources);
  refuseWorkingBuffers = false;

  EXPECT_EQ(result, 0);
  // Comparing the whole event list also rules out a second message or any other recorded UI event.
  EXPECT_EQ(ui.Events(),
            (std::vector<test::UiEvent>{test::UiEvent::Message(c.text, "Error", true, false)}));
  EXPECT_EQ(state.UiLanguage.load(), c.language);
  EXPECT_EQ(state.DongleEnabled.load(), 0);
  EXPECT_EQ(state.Settings.ChipType, 0);
  EXPECT_EQ(std::count(state.ImageBuffer.begin(), state.ImageBuffer.end(), 0x3C),
            static_cast<std::ptrdiff_t>(kImageBufferSize));
}

// Each loader runs with UiLanguage 1 and 0, which select the Chinese and the English text; the
// title "Error" is the same in both.
INSTANTIATE_TEST_SUITE_P(Loaders, AllocationFailure,
                         ::testing::Values(AllocCase{false, 1, "申请空间失败!"},
                                           AllocCase{false, 0, "Apply for memory failed!"},
                                           AllocCase{true, 1, "申请空间失败!"},
                                           AllocCase{true, 0, "Apply for memory failed!"}));

}  // namespace
}  // namespace kez
