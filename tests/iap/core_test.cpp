// Internal pieces of the library that the C functions do not reach directly:
// the report transport against a simulated device. Links the core, not the
// shared object. The pieces that need no simulator are in core_scripted_test.cpp.
#include <string>

#include "core/iap_frame.h"
#include "core/library.h"
#include "core/search.h"
#include "core/transport.h"
#include "sim_fixture.h"

namespace iaptest {
namespace {

using iap::Library;

// The transport against a simulated device on a time-limited link.
class Transport : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    device_ = &Add("kbd");
    ASSERT_EQ(iap::SearchDevDe(Library::Instance()), 1);
  }
  void TearDown() override {
    iap::CloseDevice(Library::Instance());
    SimFixture::TearDown();
  }
  iap::DeviceLink& Link() { return Library::Instance().Link(); }
  iap::TransferResult Send(const iap::Report& frame) {
    return iap::WriteReport(Link(), frame.data(), frame.size());
  }
  iap::TransferResult Receive(iap::Report& reply) {
    std::size_t received = 0;
    return iap::ReadReport(Link(), reply.data(), reply.size(), received);
  }

  devsim::Device* device_ = nullptr;
};

TEST_F(Transport, SilentDeviceTimesOutAfterFourAttempts) {
  device_->Silence(devsim::kCmdEnd);
  ASSERT_EQ(Send(iap::IapFrame(IAPEXT_CMD_END, {})), iap::TransferOk);
  iap::Report reply{};
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(reply), iap::TransferTimeout);
  double took = MsBetween(started, std::chrono::steady_clock::now());
  EXPECT_GE(took, 1800.0);
  EXPECT_LE(took, 4000.0);
  // Nothing was left outstanding: the next exchange gets its own reply.
  device_->ClearFaults();
  ASSERT_EQ(Send(iap::IapFrame(IAPEXT_CMD_END, {})), iap::TransferOk);
  ASSERT_EQ(Receive(reply), iap::TransferOk);
  EXPECT_EQ(reply[1], iap::kAckMarker);
  EXPECT_EQ(reply[3], iap::kStatusOk);
}

TEST_F(Transport, ALateReplyWithinTheAttemptsIsReturned) {
  device_->ReplyLate(1200, devsim::kCmdEnd, 1);
  ASSERT_EQ(Send(iap::IapFrame(IAPEXT_CMD_END, {})), iap::TransferOk);
  iap::Report reply{};
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(reply), iap::TransferOk);
  double took = MsBetween(started, std::chrono::steady_clock::now());
  EXPECT_GE(took, 1100.0);
  EXPECT_LE(took, 2000.0);
  EXPECT_EQ(reply[1], iap::kAckMarker);
}

TEST_F(Transport, AVanishedDeviceFailsAtOnce) {
  device_->Unplug();
  iap::Report reply{};
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(reply), iap::TransferFailed);
  EXPECT_EQ(Send(iap::IapFrame(IAPEXT_CMD_END, {})), iap::TransferFailed);
  EXPECT_LT(MsBetween(started, std::chrono::steady_clock::now()), 400.0);
  // The link stays open until the next search or CloseDevice.
  EXPECT_TRUE(Link().IsOpen());
}

TEST_F(Transport, NoLinkIsNoDevice) {
  iap::CloseDevice(Library::Instance());
  iap::Report report{};
  EXPECT_EQ(Send(report), iap::TransferNoDevice);
  EXPECT_EQ(Receive(report), iap::TransferNoDevice);
}

}  // namespace
}  // namespace iaptest
