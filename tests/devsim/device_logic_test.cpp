// The device's protocol and flash model, frame by frame, without sockets.
#include <gtest/gtest.h>

#include <fstream>

#include "devsim_config.h"
#include "device_logic.h"
#include "host_link.h"
#include "package_ids.h"
#include "support/temp_dir.h"

namespace {

using devsim::Execute;
using devsim::FlashModel;
using devsim::Identity;
using devsimtest::Block;
using devsimtest::Bytes;
using devsimtest::Erase;
using devsimtest::Frame;
using devsimtest::Scramble;
using devsimtest::Text;
using devsimtest::WriteFile;

// Sends request frames to Execute and checks the reply bytes together with the flash and target
// left in the model. The model keeps state between frames: an accepted 0x84 frame selects the
// target that later erase, program and verify frames work on, so the order within a test matters.
// TestIdentity gives its three entries different bytes, so a wrong index or byte order shows in
// the reply. The last tests read device ids from a scrambled package file and device settings from
// JSON, including input that must be refused.
Identity TestIdentity() {
  Identity id;
  id.identValue = 0x07;
  id.info[0] = {0x11223344u, 0x5566, {0x25, 0x01}};
  id.info[1] = {0x01020304u, 0x0506, {0x26, 0x02}};
  id.info[2] = {0xA0B0C0D0u, 0xE0F0, {0x27, 0x03}};
  return id;
}

// The reply must hold at least n bytes; the range is not checked here.
Bytes Head(const Bytes& reply, std::size_t n) { return Bytes(reply.begin(), reply.begin() + n); }

// The expected head also decides whether the refusal flag is expected, through its bytes 1 and 3,
// so it needs at least four bytes.
struct Case {
  const char* what;
  Bytes message;
  Bytes replyHead;  // reply bytes 0 .. n-1
};

TEST(DeviceLogic, AnswersEachFrame) {
  Bytes badChecksum = Frame(0x83, {});
  // With no arguments the checksum stands right after the length byte, at index 3. Flipping one
  // bit leaves the rest of the frame valid.
  badChecksum[3] ^= 1;
  Bytes tooLong = Frame(0xE2, Bytes(61, 1));
  // 61 arguments fill the message: their checksum takes index 64, the last of 65 bytes. A length
  // of 62 would put the checksum outside the message.
  tooLong[2] = 62;
  Bytes cutShort = Frame(0x83, {});
  cutShort.pop_back();
  // Multi-byte numbers go out low byte first, so 0x11223344 becomes 44 33 22 11. Where a row
  // spells out the checksum, it is the sum from byte 1 on: 0xA5 + 0x01 + 0x07 = 0xAD.
  const Case cases[] = {
      {"tool identification",
       Frame(0x5A, Text(KEZ_TOOL_IDENT_TEXT)),
       {0x00, 0xA5, 0x01, 0x07, 0xAD}},
      {"customer identification",
       Frame(0x5A, Text(KEZ_CUSTOMER_IDENT_TEXT)),
       {0x00, 0xA5, 0x01, 0x07}},
      {"unknown identification text", Frame(0x5A, Text("NOT@BOOT")), {0x00, 0x0F, 0x01, 0x02}},
      {"identification text cut short", Frame(0x5A, Text("KEZ@BOO")), {0x00, 0x0F, 0x01, 0x02}},
      {"device information 1",
       Frame(0x84, {1, 0, 0, 0}),
       {0x00, 0x04, 0x08, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x25, 0x01}},
      {"device information 3",
       Frame(0x84, {3, 0, 0, 0}),
       {0x00, 0x04, 0x08, 0xD0, 0xC0, 0xB0, 0xA0, 0xF0, 0xE0, 0x27, 0x03}},
      {"device information 0", Frame(0x84, {0, 0, 0, 0}), {0x00, 0x0F, 0x01, 0x02}},
      {"device information 4", Frame(0x84, {4, 0, 0, 0}), {0x00, 0x0F, 0x01, 0x02}},
      {"end", Frame(0x83, {}), {0x00, 0x0F, 0x01, 0x00, 0x10}},
      {"end with an argument", Frame(0x83, {0}), {0x00, 0x0F, 0x01, 0x02}},
      {"restart", Frame(0xE0, {}), {0x00, 0x0F, 0x01, 0x00}},
      {"delete info", Frame(0xE5, {}), {0x00, 0x0F, 0x01, 0x00}},
      {"set default", Frame(0xE6, {}), {0x00, 0x0F, 0x01, 0x00}},
      {"channel", Frame(0xC0, {3}), {0x00, 0x0F, 0x01, 0x00}},
      {"power", Frame(0xC1, {3}), {0x00, 0x0F, 0x01, 0x00}},
      {"capacitance", Frame(0xC2, {3}), {0x00, 0x0F, 0x01, 0x00}},
      {"power without value", Frame(0xC1, {}), {0x00, 0x0F, 0x01, 0x02}},
      {"vid pid", Frame(0xE1, {0x34, 0x12, 0x78, 0x56}), {0x00, 0x0F, 0x01, 0x00}},
      {"vid pid short", Frame(0xE1, {0x34, 0x12}), {0x00, 0x0F, 0x01, 0x02}},
      {"descriptor 0", Frame(0xE2, Bytes(32, 0xAA)), {0x00, 0x0F, 0x01, 0x00}},
      {"descriptor 1, 61 bytes", Frame(0xE3, Bytes(61, 0xAA)), {0x00, 0x0F, 0x01, 0x00}},
      {"descriptor 2", Frame(0xE4, {}), {0x00, 0x0F, 0x01, 0x00}},
      {"bad checksum", badChecksum, {0x00, 0x0F, 0x01, 0x02}},
      {"argument length above 61", tooLong, {0x00, 0x0F, 0x01, 0x02}},
      {"unknown command", Frame(0x99, {}), {0x00, 0x0F, 0x01, 0x02}},
      {"64-byte message", cutShort, {0x00, 0x0F, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model for each row, so the target chosen by a device information frame does not
    // carry over to the next.
    FlashModel model(0x10000);
    const auto reply = Execute(model, TestIdentity(), 65, c.message);
    ASSERT_EQ(reply.bytes.size(), 65u);
    EXPECT_EQ(Head(reply.bytes, c.replyHead.size()), c.replyHead);
    EXPECT_EQ(reply.refused, c.replyHead[1] == 0x0F && c.replyHead[3] == 0x02);
    // Every reply carries its own checksum and zeros after it.
    const std::size_t len = reply.bytes[2];
    unsigned sum = 0;
    // Starts at 1 because the leading zero byte is not summed; command, length and data are.
    for (std::size_t i = 1; i < 3 + len; ++i) sum += reply.bytes[i];
    EXPECT_EQ(reply.bytes[3 + len], static_cast<std::uint8_t>(sum));
    EXPECT_EQ(std::count(reply.bytes.begin() + 4 + len, reply.bytes.end(), 0),
              static_cast<long>(65 - 4 - len));
  }
}

TEST(DeviceLogic, DeviceInformationChoosesTheTarget) {
  FlashModel model(0x10000);
  EXPECT_EQ(model.target, 1);
  Execute(model, TestIdentity(), 65, Frame(0x84, {3, 0, 0, 0}));
  EXPECT_EQ(model.target, 3);
  Execute(model, TestIdentity(), 65, Frame(0x84, {9, 0, 0, 0}));  // refused: target kept
  EXPECT_EQ(model.target, 3);
}

// Looks only at the reply kind and its status byte. It suits erase, program and verify, which
// answer with a status rather than data.
bool Ok(const devsim::DeviceReply& r) { return r.bytes[1] == 0x0F && r.bytes[3] == 0x00; }

TEST(DeviceLogic, EraseProgramVerifyOnTheTargetOnly) {
  FlashModel model(0x10000);
  const Identity id = TestIdentity();
  Bytes data(48);
  // Multiplying by 7 gives 48 different byte values, so a block written at a shifted position
  // would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

  Execute(model, id, 65, Frame(0x84, {2, 0, 0, 0}));
  ASSERT_EQ(model.target, 2);
  // Target 2 is index 1. Filling with zeros makes the erased cells, which read 0xFF, stand out
  // from those that were not touched.
  model.flash[1].assign(0x10000, 0x00);                       // keyboard A holds old firmware
  ASSERT_TRUE(Ok(Execute(model, id, 65, Erase(0x100F, 1))));  // low address bits are not sent
  EXPECT_EQ(model.flash[1][0xFFF], 0x00);
  EXPECT_EQ(model.flash[1][0x1000], 0xFF);
  EXPECT_EQ(model.flash[1][0x1FFF], 0xFF);
  EXPECT_EQ(model.flash[1][0x2000], 0x00);

  // 48 bytes from 0x1030 end just before 0x1060, where the next block starts. That one holds only
  // four bytes, so 0x1064 must still read as erased.
  ASSERT_TRUE(Ok(Execute(model, id, 65, Block(0x80, 0x1030, data))));
  ASSERT_TRUE(Ok(Execute(model, id, 65, Block(0x80, 0x1060, {1, 2, 3, 4}))));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), model.flash[1].begin() + 0x1030));
  EXPECT_EQ(model.flash[1][0x1063], 4);
  EXPECT_EQ(model.flash[1][0x1064], 0xFF);
  EXPECT_EQ(model.flash[0], Bytes(0x10000, 0xFF));  // dongle untouched
  EXPECT_EQ(model.flash[2], Bytes(0x10000, 0xFF));  // keyboard B untouched

  const auto same = Execute(model, id, 65, Block(0x82, 0x1030, data));
  EXPECT_TRUE(Ok(same));
  EXPECT_FALSE(same.verifyMismatch);
  // Changes one bit of the last byte, so the verify has to compare the whole block to notice it.
  data[47] ^= 0x80;
  const auto differs = Execute(model, id, 65, Block(0x82, 0x1030, data));
  // The status byte is the same 0x02 that a malformed frame gets; verifyMismatch is what tells a
  // content difference apart.
  EXPECT_EQ(Head(differs.bytes, 4), (Bytes{0x00, 0x0F, 0x01, 0x02}));
  EXPECT_TRUE(differs.verifyMismatch);
}

// Programming over unerased cells only clears bits, so a host that skips the
// erase is caught by its verify.
TEST(DeviceLogic, ProgramOnlyClearsBits) {
  FlashModel model(0x10000);
  const Identity id = TestIdentity();
  // Starts from erased cells, so 0xF0 is stored as sent. The next write keeps only bits set in
  // both, and 0xF0 & 0x0F is 0x00.
  ASSERT_TRUE(Ok(Execute(model, id, 65, Block(0x80, 0x2000, {0xF0, 0xF0, 0xF0, 0xF0}))));
  ASSERT_TRUE(Ok(Execute(model, id, 65, Block(0x80, 0x2000, {0x0F, 0x0F, 0x0F, 0x0F}))));
  EXPECT_EQ(model.flash[0][0x2000], 0x00);
  EXPECT_TRUE(Execute(model, id, 65, Block(0x82, 0x2000, {0x0F, 0x0F, 0x0F, 0x0F})).verifyMismatch);
  ASSERT_TRUE(Ok(Execute(model, id, 65, Erase(0x2000, 1))));
  ASSERT_TRUE(Ok(Execute(model, id, 65, Block(0x80, 0x2000, {0x0F, 0x0F, 0x0F, 0x0F}))));
  EXPECT_TRUE(Ok(Execute(model, id, 65, Block(0x82, 0x2000, {0x0F, 0x0F, 0x0F, 0x0F}))));
}

TEST(DeviceLogic, RefusesRangesPastTheEndOfFlash) {
  FlashModel model(0x10000);
  // Zeros instead of the erased value, so that even a partly done erase would show.
  model.flash[0].assign(0x10000, 0x00);
  const Identity id = TestIdentity();
  const Bytes before = model.flash[0];
  EXPECT_TRUE(Execute(model, id, 65, Erase(0xF000, 2)).refused);  // 0xF000 + 8 KiB
  EXPECT_EQ(model.flash[0], before);                              // nothing erased
  // 0xFFF0 plus 48 bytes ends at 0x10020, past the end at 0x10000. The 16-byte block further down
  // ends exactly there and is accepted.
  EXPECT_TRUE(Execute(model, id, 65, Block(0x80, 0xFFF0, Bytes(48, 1))).refused);
  // The zeros match what the flash holds up to its end, so the refusal must come from the range
  // and not from a difference in content.
  EXPECT_TRUE(Execute(model, id, 65, Block(0x82, 0xFFF0, Bytes(48, 0))).refused);
  EXPECT_TRUE(Ok(Execute(model, id, 65, Erase(0xF000, 1))));  // exactly to the end
  EXPECT_TRUE(Ok(Execute(model, id, 65, Block(0x80, 0xFFF0, Bytes(16, 1)))));
  EXPECT_TRUE(Ok(Execute(model, id, 65, Erase(0x0000, 0))));  // count 0 erases nothing
  EXPECT_EQ(model.flash[0][0], 0x00);
}

TEST(DeviceLogic, FullSizeFlashTakesTheHighestBlockAddress) {
  FlashModel model;  // 1 MiB: block addresses reach 0xFFFF0
  const Identity id = TestIdentity();
  // The 16 bytes end exactly at 1 MiB. Without its low four bits the address is 0xFFFF, the
  // largest value 16 bits can carry.
  EXPECT_TRUE(Ok(Execute(model, id, 65, Block(0x80, 0xFFFF0, Bytes(16, 0x5A)))));
  EXPECT_EQ(model.flash[0][0xFFFFF], 0x5A);
  EXPECT_TRUE(Ok(Execute(model, id, 65, Erase(0x1000, 255))));
  // 255 pages of 4 KiB from 0x1000 end exactly at 1 MiB and one more runs past it. The count must
  // not be cut to 8 bits on the way: 256 would turn into 0, which is accepted and erases nothing.
  EXPECT_TRUE(Execute(model, id, 65, Erase(0x1000, 256)).refused);
}

// ---------------------------------------------------------------------------
// Package header.

TEST(PackageDeviceIds, ReadsIdentifiersOfAScrambledPackage) {
  const auto dir = kez::test::MakeTempDir("dsim");
  Bytes plain(4096, 0);
  // The ids are stored low byte first, beginning right after the chip type: 0x34, 0x12 reads back
  // as 0x1234.
  const Bytes head{0xAB, 0x56, 0xCE, 0x58, 1,    0x0D, 1,    0x00, 0x10, 0x10, 0,
                   0,    0,    0x25, 0x34, 0x12, 0x78, 0x56, 0xCD, 0xAB, 0x01, 0xEF};
  std::copy(head.begin(), head.end(), plain.begin());
  WriteFile(dir / "good.bin", Scramble(plain, KEZ_PACKAGE_KEY));
  // The same contents under another key: the reader has to notice that the result is not a package
  // instead of returning ids made of noise.
  WriteFile(dir / "wrongkey.bin", Scramble(plain, "AAAA-BBBB-CCCC-DDDD"));
  Bytes cut = Scramble(plain, KEZ_PACKAGE_KEY);
  // 60 bytes still cover all the ids, yet the file must be refused, so a readable beginning is not
  // enough.
  cut.resize(60);
  WriteFile(dir / "short.bin", cut);

  std::string error;
  const auto ids = devsim::ReadPackageDeviceIds(dir / "good.bin", error);
  ASSERT_TRUE(ids) << error;
  EXPECT_EQ(ids->chipType, 0x25);
  EXPECT_EQ(ids->primaryVid, 0x1234);
  EXPECT_EQ(ids->primaryPid, 0x5678);
  EXPECT_EQ(ids->secondaryVid, 0xABCD);
  EXPECT_EQ(ids->secondaryPid, 0xEF01);
  for (const char* bad : {"wrongkey.bin", "short.bin", "missing.bin"}) {
    // Checked for a wrong key, a cut file and a file that does not exist. The message is cleared
    // before each, so an earlier reason cannot pass for a new one.
    error.clear();
    EXPECT_FALSE(devsim::ReadPackageDeviceIds(dir / bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Device lists for iap-devsim.

TEST(DeviceList, ReadsDevicesWithHexNumbersInfoAndFaults) {
  // Numbers may be JSON numbers or hexadecimal strings: 22136 is the same as 0x5678, as the path
  // check at the end shows. The second device leaves out most fields to bring out the defaults.
  const auto devices = devsim::ParseDeviceList(R"({"devices": [
    {"name": "kbd", "vendor_id": "0x1234", "product_id": 22136, "interface": 2,
     "product": "Keyboard", "ident": 3, "chip": "0x31",
     "info": {"2": {"info_long": "0xDEADBEEF", "info_short": 7, "chip_code": [38, 1]}},
     "faults": {"silent_cmd": "0x84", "busy": 2, "garbage": "short", "vanish_after": 9}},
    {"name": "dongle", "vendor_id": 1, "product_id": 2, "path": "custom&mi_04",
     "input_report_length": 33, "caps_readable": false}]})");
  ASSERT_EQ(devices.size(), 2u);
  const auto& k = devices[0].config;
  EXPECT_EQ(k.vendorId, 0x1234);
  EXPECT_EQ(k.productId, 22136);
  EXPECT_EQ(k.interfaceNumber, 2);
  EXPECT_EQ(k.product, "Keyboard");
  EXPECT_EQ(k.identValue, 3);
  // The top-level "chip" lands in the first information entry, while the keys under "info" count
  // from 1, so "2" fills index 1.
  EXPECT_EQ(k.info[0].chipCode[0], 0x31);
  EXPECT_EQ(k.info[1].infoLong, 0xDEADBEEFu);
  EXPECT_EQ(k.info[1].chipCode[0], 38);
  EXPECT_EQ(devices[0].faults.silentCommand, 0x84);
  EXPECT_EQ(devices[0].faults.busy, 2);
  EXPECT_EQ(devices[0].faults.garbage, devsim::GarbageKind::Short);
  EXPECT_EQ(devices[0].faults.vanishAfter, 9);
  const auto& d = devices[1].config;
  // The second device names no interface, so this is the default. It is not taken from the path
  // text.
  EXPECT_EQ(d.interfaceNumber, 4);
  EXPECT_EQ(d.path, "custom&mi_04");
  EXPECT_EQ(d.inputReportLength, 33u);
  EXPECT_FALSE(d.capsReadable);
  // Without a path of its own a device gets one built from its name and ids, with four hexadecimal
  // digits for each id and two for the interface. A given path is returned unchanged.
  EXPECT_EQ(devsim::InterfacePath(k), "vhid:kbd&vid_1234&pid_5678&mi_02");
  EXPECT_EQ(devsim::InterfacePath(d), "custom&mi_04");
}

TEST(DeviceList, RejectsBadListsWithAReason) {
  // Apart from the malformed roots, each entry breaks one rule: a missing product id, 70000 not
  // fitting into 16 bits, a negative id, an information key above 3, an unknown garbage kind, or a
  // report length of 66.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"list": []})",
      R"([{"name": "a", "vendor_id": 1}])",
      R"([{"name": "a", "vendor_id": 70000, "product_id": 1}])",
      R"([{"name": "a", "vendor_id": "0xZZ", "product_id": 1}])",
      R"([{"name": "a", "vendor_id": -1, "product_id": 1}])",
      R"([{"name": "a", "vendor_id": 1, "product_id": 1, "info": {"4": {}}}])",
      R"([{"name": "a", "vendor_id": 1, "product_id": 1, "faults": {"garbage": "loud"}}])",
      R"([{"name": "a", "vendor_id": 1, "product_id": 1, "input_report_length": 66}])",
  };
  for (const char* text : bad) {
    // Text that is not JSON must surface as a std::runtime_error too, so a caller needs just one
    // handler for syntax and content errors.
    EXPECT_THROW(devsim::ParseDeviceList(text), std::runtime_error) << text;
  }
}

}  // namespace
