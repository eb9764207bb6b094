// The frame trace's lines and the last transfer status the library keeps,
// from the transport over a simulated device. Links the core.
#include <cerrno>
#include <string>

#include "McuProgramIAPExt.h"
#include "core/frame_trace.h"
#include "core/iap_frame.h"
#include "core/library.h"
#include "core/search.h"
#include "core/transport.h"
#include "sim_fixture.h"

namespace iaptest {
namespace {

using iap::Library;
using iap::TraceDirection;

// Each case goes through the same time, 1.5, and the same three bytes, so the expected lines
// differ only by direction, link, result and errno. The bytes are passed even for a failed
// receive; the expected count of 0 shows that the formatter itself leaves them out.
TEST(FrameTraceLine, NamesTheTransferItsResultAndItsBytes) {
  const std::uint8_t report[3] = {0x00, 0x5A, 0xFF};
  struct Case {
    TraceDirection direction;
    std::string link;
    iap::TransferResult result;
    // Splits one result into two words: a failed send reads "gone" with EPIPE or ENODEV but
    // "refused" with EIO.
    int failureErrno;
    std::string expected;
  };
  // An empty link is written as "-", so the byte count is the fifth field in that line too.
  const Case cases[] = {
      {TraceDirection::Sent, "vhid:a&mi_04", iap::TransferOk, 0,
       "1.500000 send ok vhid:a&mi_04 3 00 5a ff"},
      {TraceDirection::Received, "/dev/hidraw1&mi_04", iap::TransferOk, 0,
       "1.500000 recv ok /dev/hidraw1&mi_04 3 00 5a ff"},
      // A receive that failed brought nothing; a send shows what was meant.
      {TraceDirection::Received, "p", iap::TransferTimeout, 0, "1.500000 recv timeout p 0"},
      {TraceDirection::Sent, "p", iap::TransferTimeout, 0, "1.500000 send timeout p 3 00 5a ff"},
      {TraceDirection::Received, "p", iap::TransferFailed, 0, "1.500000 recv gone p 0"},
      {TraceDirection::Sent, "p", iap::TransferFailed, EPIPE, "1.500000 send gone p 3 00 5a ff"},
      {TraceDirection::Sent, "p", iap::TransferFailed, ENODEV, "1.500000 send gone p 3 00 5a ff"},
      {TraceDirection::Sent, "p", iap::TransferFailed, EIO, "1.500000 send refused p 3 00 5a ff"},
      {TraceDirection::Received, "p", iap::TransferWaitFailed, EBADF,
       "1.500000 recv wait-failed p 0"},
      {TraceDirection::Sent, "", iap::TransferNoDevice, 0, "1.500000 send no-link - 3 00 5a ff"},
      // The link stays one field whatever the device calls itself.
      {TraceDirection::Received, "a b\n%", iap::TransferTimeout, 0,
       "1.500000 recv timeout a%20b%0A%25 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(iap::FormatTraceLine(1.5, c.direction, c.link, report, sizeof report, c.result,
                                   c.failureErrno),
              c.expected);
}

// Opens no link in SetUp, so a test can look at the status before a search has found the device.
class LastTransfer : public SimFixture {
 protected:
  // The library instance outlives the test, so its link is closed while the simulated bus still
  // exists.
  void TearDown() override {
    iap::CloseDevice(Library::Instance());
    SimFixture::TearDown();
  }
  int Status() { return Library::Instance().LastTransferStatus().load(); }
  iap::TransferResult Send() {
    const iap::Report frame = iap::IapFrame(IAPEXT_CMD_END, {});
    return iap::WriteReport(Library::Instance().Link(), frame.data(), frame.size());
  }
  iap::TransferResult Receive() {
    iap::Report reply{};
    std::size_t received = 0;
    return iap::ReadReport(Library::Instance().Link(), reply.data(), reply.size(), received);
  }
};

// Takes the status from no link through good transfers to a lost device, reading it right after
// the transfer that set it.
TEST_F(LastTransfer, FollowsEachTransfer) {
  devsim::Device& device = Add("kbd");
  iap::CloseDevice(Library::Instance());
  EXPECT_EQ(Send(), iap::TransferNoDevice);
  EXPECT_EQ(Status(), IAPEXT_XFER_NO_LINK);

  ASSERT_EQ(iap::SearchDevDe(Library::Instance()), 1);
  // The prefix "vhid:" fills positions 0 to 4, so the device name starts at 5.
  EXPECT_EQ(Library::Instance().Link().path.find("kbd"), 5u);  // "vhid:kbd&..."
  ASSERT_EQ(Send(), iap::TransferOk);
  EXPECT_EQ(Status(), IAPEXT_XFER_OK);
  ASSERT_EQ(Receive(), iap::TransferOk);
  EXPECT_EQ(Status(), IAPEXT_XFER_OK);

  // The device goes away: the next transfer says so.
  device.Unplug();
  iap::TransferResult result = iap::TransferOk;
  // A send may still succeed just after the unplug, so up to three are tried and then one receive.
  // Stopping at the first failure keeps the status below that of the failing transfer.
  for (int i = 0; i < 3 && result == iap::TransferOk; ++i) result = Send();
  if (result == iap::TransferOk) result = Receive();
  EXPECT_EQ(result, iap::TransferFailed);
  EXPECT_EQ(Status(), IAPEXT_XFER_GONE);
}

}  // namespace
}  // namespace iaptest
