// Programming, verification and progress through the exported C functions,
// against the simulator's flash model.
#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>

#include "McuProgramIAP.h"
#include "sim_fixture.h"
#include "support/hex_writer.h"

namespace iaptest {
namespace {

using kez::test::HexText;

Bytes Image(std::size_t length, std::uint8_t seed = 1) {
  Bytes image(length);
  for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>(seed + i * 7);
  return image;
}

class Programming : public SimFixture {
 protected:
  void TearDown() override {
    McuProgramIAP_CloseDevice();
    SimFixture::TearDown();
  }
  devsim::Device& Open(const std::string& name = "kbd") {
    devsim::Device& device = Add(name);
    EXPECT_EQ(McuProgramIAP_SearchDevDe(), 1);
    return device;
  }
  // Records the progress counter as each frame of `command` arrives, i.e.
  // the value set before that block was sent.
  void RecordProgress(devsim::Device& device, std::uint8_t command) {
    device.SetHook([this, command](const Bytes& message) {
      if (message.size() > 1 && message[1] == command) {
        std::lock_guard lock(mutex_);
        progress_.push_back(McuProgramIAP_GetProgress());
      }
      return devsim::HookAction{};
    });
  }
  std::vector<int> Progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  std::mutex mutex_;
  std::vector<int> progress_;
};

TEST_F(Programming, BlocksOfA101ByteImage) {
  devsim::Device& device = Open();
  Bytes image = Image(101);
  ASSERT_EQ(McuProgramIAP_Program(image.data(), 101, 1, 0x1000), 1);
  auto frames = Frames(device);
  ASSERT_EQ(frames.size(), 3u);
  const int sizes[] = {48, 48, 8};
  const std::uint8_t addressLow[] = {0x00, 0x03, 0x06};
  std::size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes& f = frames[i];
    int n = sizes[i];
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 0x80);
    EXPECT_EQ(f[2], n + 2);
    EXPECT_EQ(f[3], addressLow[i]);
    EXPECT_EQ(f[4], 0x01);
    Bytes data(f.begin() + 5, f.begin() + 5 + n);
    Bytes expected(n, 0);
    std::copy_n(image.begin() + offset, std::min<std::size_t>(n, image.size() - offset),
                expected.begin());
    EXPECT_EQ(data, expected);
    unsigned sum = std::accumulate(f.begin() + 1, f.begin() + 5 + n, 0u);
    EXPECT_EQ(f[5 + n], static_cast<std::uint8_t>(sum)) << "checksum";
    EXPECT_TRUE(std::all_of(f.begin() + 6 + n, f.end(), [](std::uint8_t b) { return b == 0; }));
    offset += n;
  }
  // A full block: length 50, checksum in byte 53. The last carries 5 image
  // bytes and 3 bytes of padding.
  EXPECT_EQ(frames[0][2], 50);
  EXPECT_EQ(frames[2][2], 10);
  EXPECT_EQ(Bytes(frames[2].begin() + 10, frames[2].begin() + 13), (Bytes{0, 0, 0}));

  // Address 0 means 0x1000: the very same frames.
  device.ClearLog();
  ASSERT_EQ(McuProgramIAP_Program(image.data(), 101, 1, 0), 1);
  EXPECT_EQ(Frames(device), frames);
}

TEST_F(Programming, FlashHoldsTheImageAndVerifySeesChanges) {
  devsim::Device& device = Open();
  DeviceInfo info{};
  ASSERT_EQ(McuProgramIAP_GetDevInfo(2, &info), 1);  // keyboard A
  Bytes image = Image(1001, 9);
  ASSERT_EQ(McuProgramIAP_Erase(0x1000, 1), 1);
  ASSERT_EQ(McuProgramIAP_Program(image.data(), image.size(), 1, 0x1000), 1);
  ASSERT_EQ(McuProgramIAP_Verify(image.data(), image.size(), 1, 0x1000), 1);
  ASSERT_EQ(McuProgramIAP_End(), 1);
  Bytes flash = device.Flash(2);
  Bytes expected = image;
  expected.resize(1004, 0x00);  // padded to whole words with zeros
  EXPECT_EQ(Bytes(flash.begin() + 0x1000, flash.begin() + 0x1000 + 1004), expected);
  EXPECT_EQ(flash[0x1000 + 1004], 0xFF);
  EXPECT_EQ(flash[0x0FFF], 0xFF);

  device.WriteFlash(2, 0x1000 + 500, {static_cast<std::uint8_t>(~image[500])});
  EXPECT_EQ(McuProgramIAP_Verify(image.data(), image.size(), 1, 0x1000), 0);
}

TEST_F(Programming, ProgressBeforeEachBlock) {
  devsim::Device& device = Open();
  Bytes image = Image(480);
  RecordProgress(device, 0x80);
  ASSERT_EQ(McuProgramIAP_Program(image.data(), 480, 1, 0x1000), 1);
  EXPECT_EQ(Progress(), (std::vector<int>{10, 14, 19, 23, 28, 32, 37, 41, 46, 50}));
  EXPECT_EQ(McuProgramIAP_GetProgress(), 55);

  Bytes small = Image(101);
  ASSERT_EQ(McuProgramIAP_Program(small.data(), 101, 1, 0x1000), 1);
  progress_.clear();
  RecordProgress(device, 0x82);
  McuProgramIAP_Verify(small.data(), 101, 1, 0x1000);
  EXPECT_EQ(Progress(), (std::vector<int>{55, 75, 96}));
  EXPECT_EQ(McuProgramIAP_GetProgress(), 96);
}

// About 41,700 exchanges over the socket: the counter climbs from 10 to 54
// and never goes back.
TEST_F(Programming, ProgressOfALargeImageNeverGoesBack) {
  devsim::DeviceConfig config = Config("big");
  config.flashSize = 0x100000;
  devsim::Device& device = Add(config);
  ASSERT_EQ(McuProgramIAP_SearchDevDe(), 1);
  sim_->SetLogCapacity(4);
  // Every block is acknowledged without touching flash: the image is larger
  // than the block addresses reach.
  devsim::HookAction done;
  done.kind = devsim::HookAction::Kind::Reply;
  done.reply = Bytes(65, 0);
  done.reply[1] = 0x0F;
  device.SetHook([this, done](const Bytes&) {
    std::lock_guard lock(mutex_);
    progress_.push_back(McuProgramIAP_GetProgress());
    return done;
  });
  Bytes image = Image(2000000);
  ASSERT_EQ(McuProgramIAP_Program(image.data(), image.size(), 1, 0x1000), 1);
  std::vector<int> seen = Progress();
  ASSERT_EQ(seen.size(), (2000000u + 47) / 48);
  EXPECT_EQ(seen.front(), 10);
  EXPECT_EQ(seen.back(), 54);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(McuProgramIAP_GetProgress(), 55);
}

TEST_F(Programming, HexImageGoesToTheGivenAddress) {
  devsim::Device& device = Open();
  Bytes data = Image(16, 0x40);
  std::string hex = HexText(0x2000, data);
  ASSERT_EQ(McuProgramIAP_Program(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size(), 0,
                                  0x1000),
            1);
  auto frames = Frames(device);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][2], 18);
  EXPECT_EQ(frames[0][3], 0x00);
  EXPECT_EQ(frames[0][4], 0x01);
  EXPECT_EQ(Bytes(frames[0].begin() + 5, frames[0].begin() + 21), data);
  ASSERT_EQ(McuProgramIAP_Verify(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size(), 2,
                                 0x1000),
            1);
}

TEST_F(Programming, RefusedInputsSendNothing) {
  devsim::Device& device = Open();
  ASSERT_EQ(McuProgramIAP_Erase(0x1000, 0), 1);  // progress 10
  std::string noEof = HexText(0x2000, Image(16), /*withEof=*/false);
  const auto* text = reinterpret_cast<const std::uint8_t*>(noEof.data());
  EXPECT_EQ(McuProgramIAP_Program(text, noEof.size(), 0, 0x1000), 0);
  EXPECT_EQ(McuProgramIAP_Verify(text, noEof.size(), 0, 0x1000), 0);
  // Larger than the image area: refused rather than cut.
  Bytes huge(0x200001, 0x5A);
  EXPECT_EQ(McuProgramIAP_Program(huge.data(), huge.size(), 1, 0x1000), 0);
  EXPECT_EQ(McuProgramIAP_Program(nullptr, 16, 1, 0x1000), 0);
  EXPECT_EQ(McuProgramIAP_Program(huge.data(), 0, 1, 0x1000), 0);
  EXPECT_EQ(device.GetCounters().frames, 1);
  EXPECT_EQ(McuProgramIAP_GetProgress(), 10);
}

TEST_F(Programming, BusyRepliesCountOverTheWholeCall) {
  devsim::Device& device = Open();
  Bytes image = Image(480);  // ten blocks
  // Busy replies at the given frame numbers of `command`; the progress
  // counter is recorded at every frame.
  auto busyAt = [&](std::uint8_t command, std::vector<int> frameNumbers) {
    progress_.clear();
    auto seen = std::make_shared<int>(0);
    device.SetHook([this, command, frameNumbers, seen](const Bytes& message) {
      devsim::HookAction action;
      if (message.size() < 2 || message[1] != command) return action;
      {
        std::lock_guard lock(mutex_);
        progress_.push_back(McuProgramIAP_GetProgress());
      }
      if (std::find(frameNumbers.begin(), frameNumbers.end(), ++*seen) != frameNumbers.end()) {
        action.kind = devsim::HookAction::Kind::Reply;
        action.reply = Bytes(65, 0);
        action.reply[1] = 0x0F;
        action.reply[3] = 0x01;
      }
      return action;
    });
  };
  // Four busy replies: on block 1, twice on block 3, on block 7.
  busyAt(0x80, {1, 4, 5, 10});
  EXPECT_EQ(McuProgramIAP_Program(image.data(), 480, 1, 0x1000), 1);
  EXPECT_EQ(device.FrameLog().size(), 14u);
  // A re-sent block keeps the value computed for it.
  EXPECT_EQ(Progress(), (std::vector<int>{10, 10, 14, 19, 19, 19, 23, 28, 32, 37, 37, 41, 46, 50}));

  // A fifth, anywhere, ends the call at once: here on block 8.
  device.ClearLog();
  busyAt(0x82, {1, 4, 5, 10, 12});
  EXPECT_EQ(McuProgramIAP_Verify(image.data(), 480, 1, 0x1000), 0);
  EXPECT_EQ(device.FrameLog().size(), 12u);
  EXPECT_EQ(McuProgramIAP_GetProgress(), 55 + 31);
}

// A block the device refuses is passed over, but the call reports failure
// once the walk is done.
TEST_F(Programming, ARefusedBlockFailsTheCallAfterTheFullWalk) {
  devsim::Device& device = Open();
  Bytes image = Image(101);
  device.RefuseNth(0x80, 2);
  RecordProgress(device, 0x80);
  EXPECT_EQ(McuProgramIAP_Program(image.data(), 101, 1, 0x1000), 0);
  EXPECT_EQ(device.FrameLog().size(), 3u);
  EXPECT_EQ(Progress(), (std::vector<int>{10, 30, 51}));
  EXPECT_EQ(McuProgramIAP_GetProgress(), 55);
}

TEST_F(Programming, ATransferFailureEndsTheCall) {
  devsim::Device& device = Open();
  Bytes image = Image(480);
  device.VanishAfter(3);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(McuProgramIAP_Program(image.data(), 480, 1, 0x1000), 0);
  EXPECT_LT(MsBetween(started, std::chrono::steady_clock::now()), 1000.0);
  EXPECT_EQ(device.GetCounters().frames, 3);
  EXPECT_EQ(McuProgramIAP_GetProgress(), 23);
}

}  // namespace
}  // namespace iaptest
