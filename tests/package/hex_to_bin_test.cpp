/*
 * Feeds small Intel HEX texts to HexToBin and checks whether each is accepted, where its bytes
 * land and which end and lowest address come back. The fixture owns one work area, and Convert
 * runs a text over it, so the placed bytes must be read before the next Convert clears them. Texts
 * come from the record writers in the support header, or are spelled out where a record has to be
 * wrong. The last part gives texts to DiagnoseHex, which must name line and fault where HexToBin
 * refuses and stay silent where it accepts.
 */
#include "hex_to_bin.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/hex_writer.h"
#include "test_packages.h"

namespace kez {
namespace {

using test::EofRecord;
using test::HexImage;
using test::HexRecord;
using test::LinearBase;
using test::SegmentBase;

// The starting values are ones the tests never expect, so a result that HexToBin left unset shows
// up as a failure.
struct Conversion {
  int result = -1;
  std::uint32_t end = 0xDEAD;
  std::uint32_t lowest = 0xDEAD;
};

class HexToBinTest : public ::testing::Test {
 protected:
  // Filled with 0xEE so that a byte the converter failed to clear can be told from a cleared one.
  // GoogleTest builds a new fixture for each test, so nothing carries over between tests.
  std::vector<std::uint8_t> work = std::vector<std::uint8_t>(kHexWorkAreaSize, 0xEE);

  // The text sits in a buffer of exactly its length, so a read past
  // textLength is caught by the address sanitizer.
  Conversion Convert(const std::string& text) {
    const std::vector<std::uint8_t> exact(text.begin(), text.end());
    Conversion c;
    c.result = HexToBin(exact.data(), static_cast<std::uint32_t>(exact.size()), work.data(), c.end,
                        c.lowest);
    return c;
  }
  // Returns a copy, which stays valid when a later Convert overwrites the work area.
  std::vector<std::uint8_t> Bytes(std::uint32_t offset, std::size_t count) const {
    return std::vector<std::uint8_t>(work.begin() + offset, work.begin() + offset + count);
  }
};

// Counts up from first and wraps after 255, so neighbouring bytes differ and a shifted or repeated
// copy is noticed.
std::vector<std::uint8_t> Sequence(std::size_t count, std::uint8_t first = 1) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Runs through all 65536 pairs of byte values, which includes NUL and values above 127.
TEST(HexPairToByte, AcceptsExactlyTwoHexDigits) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::uint8_t chars[2] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
      // A marker that must survive a failed call: the function writes its output only when both
      // characters are hex digits.
      std::uint8_t byte = 0x5C;
      const bool hex = std::isxdigit(a) && std::isxdigit(b);
      ASSERT_EQ(HexPairToByte(chars, byte), hex ? 1 : 0) << a << " " << b;
      if (hex) {
        ASSERT_EQ(byte, std::stoi(std::string{char(a), char(b)}, nullptr, 16));
      } else {
        ASSERT_EQ(byte, 0x5C) << "byte changed on failure";
      }
    }
  }
}

TEST_F(HexToBinTest, EmptyOrSingleCharacterTextFails) {
  EXPECT_EQ(Convert("").result, 0);
  EXPECT_EQ(Convert(":").result, 0);
  EXPECT_EQ(Convert("x").result, 0);
}

TEST_F(HexToBinTest, EndOfFileFirstGivesAnEmptyImage) {
  // The end record is 11 characters long and conversion stops there. Whatever follows is not
  // looked at, not even a text that would be a malformed record.
  for (const std::string tail : {"", "\r\n", "garbage after the end :ZZ\n"}) {
    const Conversion c = Convert(":00000001FF" + tail);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.end, 0u);
    EXPECT_EQ(c.lowest, 0u);
  }
}

TEST_F(HexToBinTest, CrLfStrideIsRequiredAndLineEndValuesAreNotExamined) {
  // A 16-byte record takes 43 characters, and the converter looks for the next ":" 45 characters
  // on. With a bare LF it is at 44 instead, so the text is refused.
  const auto data = Sequence(64);
  EXPECT_EQ(Convert(HexImage(0x100, data) + EofRecord()).result, 1);
  // Any two characters stand for the line end.
  EXPECT_EQ(Convert(HexImage(0x100, data, 16, "ab") + EofRecord("ab")).result, 1);
  EXPECT_EQ(Bytes(0x100, 64), data);
  // Line feeds only: the second record's ":" is not where the stride expects it.
  EXPECT_EQ(Convert(HexImage(0x100, data, 16, "\n") + EofRecord("\n")).result, 0);
  // Blank line or trailing space between records.
  EXPECT_EQ(Convert(HexImage(0x100, data) + "\r\n" + EofRecord()).result, 0);
}

TEST_F(HexToBinTest, LowerAndUpperCaseDigitsGiveTheSameImage) {
  const auto data = test::RandomBytes(300, 5);
  const Conversion upper = Convert(HexImage(0x2000, data, 32, "\r\n", false) + EofRecord());
  // Saved before the second conversion replaces it.
  const auto upperImage = Bytes(0x2000, 300);
  const Conversion lower = Convert(HexImage(0x2000, data, 32, "\r\n", true) + EofRecord());
  EXPECT_EQ(upper.result, 1);
  EXPECT_EQ(lower.result, 1);
  EXPECT_EQ(upper.end, lower.end);
  EXPECT_EQ(Bytes(0x2000, 300), upperImage);
  EXPECT_EQ(upperImage, data);
}

TEST_F(HexToBinTest, ImageLinkedAt0x08000000LandsAtTheStart) {
  // The base record supplies the upper 16 bits, so the first data record is at 0x08004000. High
  // records are placed relative to the first one, which therefore lands at 0 and not at 0x4000.
  std::string text = LinearBase(0x0800);
  const auto data = test::RandomBytes(0x4000, 9);
  for (std::uint32_t off = 0; off < 0x4000; off += 16)
    text += HexRecord(0, static_cast<std::uint16_t>(0x4000 + off),
                      std::vector<std::uint8_t>(data.begin() + off, data.begin() + off + 16));
  const Conversion c = Convert(text + EofRecord());
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.end, 0x4000u);
  // High records do not take part in the lowest address, so it keeps its starting value.
  EXPECT_EQ(c.lowest, 0u);
  EXPECT_EQ(Bytes(0, 0x4000), data);
}

TEST_F(HexToBinTest, ImageLinkedBelow0x08000000LandsAtItsAddresses) {
  const auto data = test::RandomBytes(0x1000, 3);
  std::string text;
  for (std::uint32_t off = 0; off < 0x1000; off += 32)
    text += HexRecord(0, static_cast<std::uint16_t>(0x3000 + off),
                      std::vector<std::uint8_t>(data.begin() + off, data.begin() + off + 32));
  const Conversion c = Convert(text + EofRecord());
  EXPECT_EQ(c.result, 1);
  // For a low image end is an address and not a size: 0x3000 + 0x1000 gives 0x4000, one past the
  // last byte.
  EXPECT_EQ(c.end, 0x4000u);
  EXPECT_EQ(c.lowest, 0x3000u);
  EXPECT_EQ(Bytes(0x3000, 0x1000), data);
  // The space below the image is cleared to 0, not left at the 0xEE filling.
  EXPECT_EQ(Bytes(0, 0x3000), std::vector<std::uint8_t>(0x3000, 0));
}

TEST_F(HexToBinTest, DataAtAddressZeroGivesLowestZero) {
  const Conversion c =
      Convert(HexRecord(0, 0x0010, {1, 2}) + HexRecord(0, 0x0000, {3}) + EofRecord());
  EXPECT_EQ(c.result, 1);
  // Here 0 is a real address and must win although a higher one came first. The later record at 0
  // does not pull end back either: it stays at 0x10 + 2.
  EXPECT_EQ(c.lowest, 0u);
  EXPECT_EQ(c.end, 0x12u);
}

TEST_F(HexToBinTest, LowestAddressIsFreshForEachCall) {
  // Both calls share one fixture, so a minimum kept from the first call would show as 0x2000 in
  // the second.
  const Conversion first = Convert(HexImage(0x2000, Sequence(16)) + EofRecord());
  const Conversion second = Convert(HexImage(0x5000, Sequence(16)) + EofRecord());
  EXPECT_EQ(first.lowest, 0x2000u);
  EXPECT_EQ(second.lowest, 0x5000u);
  // A third text with only high records starts from 0 again.
  const Conversion third = Convert(LinearBase(0x0800) + HexRecord(0, 0x0000, {1}) + EofRecord());
  EXPECT_EQ(third.lowest, 0u);
  // The caller's variable is reset even when the call fails.
  std::uint32_t end = 0, lowest = 0x1234;
  const std::string bad = "x";
  EXPECT_EQ(
      HexToBin(reinterpret_cast<const std::uint8_t*>(bad.data()), 1, work.data(), end, lowest), 0);
  EXPECT_EQ(lowest, 0u);
}

TEST_F(HexToBinTest, LowestAddressCountsOnlyRecordsBelow0x08000000) {
  // The low records come in descending order, so the minimum has to drop from 0x5000 to 0x4000
  // while end stays at 0x5001. The high record was placed at 0 but must not turn the lowest
  // address into 0.
  const std::string text = LinearBase(0x0800) + HexRecord(0, 0x0000, {2}) + LinearBase(0x0000) +
                           HexRecord(0, 0x5000, {1}) + HexRecord(0, 0x4000, {3}) + EofRecord();
  const Conversion c = Convert(text);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.lowest, 0x4000u);
  EXPECT_EQ(work[0], 2);  // the high record, relative to itself as the first record
  EXPECT_EQ(work[0x5000], 1);
  EXPECT_EQ(work[0x4000], 3);
  EXPECT_EQ(c.end, 0x5001u);
}

TEST_F(HexToBinTest, ChecksumIsTheStandardOne) {
  // The checksum is the two's complement of the sum of the record's bytes. Here 03 + 01 + 00 + 00
  // + 01 + 02 + 03 is 0x0A, so the record ends in F6.
  const std::string good = HexRecord(0, 0x100, {1, 2, 3});
  EXPECT_EQ(Convert(good + EofRecord()).result, 1);
  for (int delta : {1, -1, 0x80}) {
    // The wrong record comes second, so a good record before it does not make the text acceptable.
    const std::string text =
        HexRecord(0, 0x000, {9}) + HexRecord(0, 0x100, {1, 2, 3}, "\r\n", delta) + EofRecord();
    EXPECT_EQ(Convert(text).result, 0) << delta;
  }
  EXPECT_EQ(Convert(":00000001FE").result, 0);
}

TEST_F(HexToBinTest, StartAddressRecordsAreSkippedAndTypesAboveFiveFail) {
  // Types 3 and 5 name an entry point and place no data, so end below stays at 0x11, right after
  // the single data byte.
  const std::string start =
      HexRecord(3, 0, {0x12, 0x34, 0x56, 0x78}) + HexRecord(5, 0, {0, 0, 0x10, 0x01});
  const Conversion c = Convert(HexRecord(0, 0x10, {7}) + start + EofRecord());
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.end, 0x11u);
  for (std::uint8_t type : {6, 7, 0xFF})
    EXPECT_EQ(Convert(HexRecord(type, 0, {}) + EofRecord()).result, 0) << int(type);
}

TEST_F(HexToBinTest, AddressRecordsTakeTheirStandardStride) {
  // A linear base record written with four data bytes is 21 characters long,
  // but the converter expects the next ":" after 17.
  const std::string longBase = HexRecord(4, 0, {0, 0, 0, 0});
  EXPECT_EQ(Convert(longBase + HexRecord(0, 0x10, {1}) + EofRecord()).result, 0);
}

TEST_F(HexToBinTest, SegmentAndLinearBasesBothTakePart) {
  // The segment base counts in units of 16: 0x0100 * 16 + 0x0020 is 0x1020.
  const Conversion segmentOnly =
      Convert(SegmentBase(0x0100) + HexRecord(0, 0x0020, {5}) + EofRecord());
  EXPECT_EQ(segmentOnly.result, 1);
  EXPECT_EQ(segmentOnly.lowest, 0x1020u);
  EXPECT_EQ(work[0x1020], 5);
  // A segment base does not cancel the linear one: 0x10000 + 0x1000 + 0x10 is 0x11010.
  const Conversion both =
      Convert(LinearBase(0x0001) + SegmentBase(0x0100) + HexRecord(0, 0x0010, {6}) + EofRecord());
  EXPECT_EQ(both.result, 1);
  EXPECT_EQ(both.lowest, 0x11010u);
  EXPECT_EQ(work[0x11010], 6);
}

TEST_F(HexToBinTest, EmptyDataRecordOnlyRaisesEnd) {
  const Conversion c = Convert(HexRecord(0, 0x0010, {1}) + HexRecord(0, 0x0100, {}) + EofRecord());
  EXPECT_EQ(c.result, 1);
  // end takes the record's address plus its length, here 0x100 + 0, although no byte is written
  // there.
  EXPECT_EQ(c.end, 0x100u);
  EXPECT_EQ(c.lowest, 0x10u);
  EXPECT_EQ(work[0x100], 0);
}

TEST_F(HexToBinTest, LaterRecordsOverwriteEarlierOnes) {
  const Conversion c =
      Convert(HexRecord(0, 0x10, {1, 1, 1, 1}) + HexRecord(0, 0x12, {2, 2, 2, 2}) + EofRecord());
  // The second record covers 0x12 to 0x15, so it replaces two bytes and adds two, and end becomes
  // 0x16.
  EXPECT_EQ(c.end, 0x16u);
  EXPECT_EQ(Bytes(0x10, 6), (std::vector<std::uint8_t>{1, 1, 2, 2, 2, 2}));
}

TEST_F(HexToBinTest, MissingEndOfFileFails) {
  // Data records that are all correct are not enough: running out of text before the end record is
  // a failure.
  EXPECT_EQ(Convert(HexImage(0x100, Sequence(40))).result, 0);
}

TEST_F(HexToBinTest, MalformedRecordsFail) {
  EXPECT_EQ(Convert("x" + EofRecord()).result, 0);
  EXPECT_EQ(Convert(":0G00000001\r\n" + EofRecord()).result, 0);  // count not hex
  std::string badData = HexRecord(0, 0x10, {0xAB, 0xCD});
  // Index 10 is the second digit of the first data byte, after ":", the count, the address, the
  // type and the digit A.
  badData[10] = 'Z';
  EXPECT_EQ(Convert(badData + EofRecord()).result, 0);
}

TEST_F(HexToBinTest, WholeAreaIsClearedBeforeRecordsArePlaced) {
  // One data byte equals the filling on purpose. If the area were not cleared, the count below
  // would be near its full size, not 2.
  const Conversion c = Convert(HexRecord(0, 0x40, {0xEE, 1}) + EofRecord());
  ASSERT_EQ(c.result, 1);
  std::size_t nonZero = 0;
  for (std::size_t i = 0; i < work.size(); ++i)
    if (work[i] != 0) ++nonZero;
  EXPECT_EQ(nonZero, 2u);
}

// --- bounds the converter refuses as malformed ------------------------------

TEST_F(HexToBinTest, CountAbove251Fails) {
  const Conversion fits = Convert(HexRecord(0, 0x100, Sequence(251)) + EofRecord());
  EXPECT_EQ(fits.result, 1);
  // 251 is the largest count accepted, and all of its bytes are placed.
  EXPECT_EQ(fits.end, 0x100u + 251);
  for (std::size_t n : {252u, 255u})
    EXPECT_EQ(Convert(HexRecord(0, 0x100, Sequence(n)) + EofRecord()).result, 0) << n;
}

TEST_F(HexToBinTest, RecordRunningPastTheTextFailsWithoutReadingBeyondIt) {
  const std::string text = HexRecord(0, 0x100, Sequence(32)) + EofRecord();
  // Where the end record begins. Only its 11 characters are needed, so a cut inside its line end
  // still succeeds.
  const std::size_t eofStart = text.size() - EofRecord().size();
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    const Conversion c = Convert(text.substr(0, cut));
    // Only a text that still holds the whole end-of-file record succeeds.
    EXPECT_EQ(c.result, cut >= eofStart + 11 ? 1 : 0) << "cut at " << cut;
  }
  // A count that promises more characters than the text has.
  EXPECT_EQ(Convert(":FF").result, 0);
  EXPECT_EQ(Convert(":10010000").result, 0);
}

// The area is 0x200000 bytes. A record at 0x1FFFFE with two bytes ends exactly there, and one at
// 0x1FFFFF with two bytes runs over. High records are measured from the first one, so 0x08200000
// less 0x08000000 is already outside.
TEST_F(HexToBinTest, DataOutsideTheWorkAreaFails) {
  // Up to the last byte fits.
  const Conversion last = Convert(LinearBase(0x001F) + HexRecord(0, 0xFFFE, {1, 2}) + EofRecord());
  EXPECT_EQ(last.result, 1);
  EXPECT_EQ(last.end, kHexWorkAreaSize);
  EXPECT_EQ(work[kHexWorkAreaSize - 1], 2);
  // One byte past it does not.
  EXPECT_EQ(Convert(LinearBase(0x001F) + HexRecord(0, 0xFFFF, {1, 2}) + EofRecord()).result, 0);
  EXPECT_EQ(Convert(LinearBase(0x0020) + HexRecord(0, 0x0000, {1}) + EofRecord()).result, 0);
  // Below 0x08000000 but far beyond 2 MiB.
  EXPECT_EQ(Convert(LinearBase(0x07FF) + HexRecord(0, 0xFFF0, {1}) + EofRecord()).result, 0);
  // High image whose later record lies 2 MiB past the first.
  EXPECT_EQ(Convert(LinearBase(0x0800) + HexRecord(0, 0, {1}) + LinearBase(0x0820) +
                    HexRecord(0, 0, {1}) + EofRecord())
                .result,
            0);
  // An empty record exactly at the end is allowed; past it is not.
  EXPECT_EQ(Convert(LinearBase(0x0020) + HexRecord(0, 0x0000, {}) + EofRecord()).result, 1);
  EXPECT_EQ(Convert(LinearBase(0x0020) + HexRecord(0, 0x0001, {}) + EofRecord()).result, 0);
}

TEST_F(HexToBinTest, HighRecordBelowTheFirstRecordFails) {
  const std::string text =
      LinearBase(0x0800) + HexRecord(0, 0x1000, {1}) + HexRecord(0, 0x0FFF, {2}) + EofRecord();
  // The first high record, at 0x08001000, becomes position 0, so 0x08000FFF would have to go one
  // byte before the work area.
  EXPECT_EQ(Convert(text).result, 0);
  const Conversion ascending = Convert(LinearBase(0x0800) + HexRecord(0, 0x0100, {1}) +
                                       HexRecord(0, 0x0200, {2}) + EofRecord());
  EXPECT_EQ(ascending.result, 1);
  EXPECT_EQ(work[0], 1);
  EXPECT_EQ(work[0x100], 2);
  // The distance between the records is kept: 0x08000100 goes to 0 and 0x08000200 to 0x100, so end
  // is 0x101.
  EXPECT_EQ(ascending.end, 0x101u);
}

TEST_F(HexToBinTest, HighRecordAfterAFirstRecordAtZeroIsPlacedByItsOffset) {
  // FirstAddress 0: a high record lands at its address less the linear base.
  const Conversion c = Convert(HexRecord(0, 0x0000, {1}) + LinearBase(0x0800) +
                               HexRecord(0, 0x0010, {2}) + EofRecord());
  EXPECT_EQ(c.result, 1);
  // The low byte and the high one share the area: 0x08000010 less 0x08000000 gives 0x10, clear of
  // the byte at 0.
  EXPECT_EQ(work[0], 1);
  EXPECT_EQ(work[0x10], 2);
  EXPECT_EQ(c.end, 0x11u);
  EXPECT_EQ(c.lowest, 0u);
}

TEST_F(HexToBinTest, TextLongerThanTheWorkAreaFails) {
  std::string text = EofRecord();
  // The limit applies to the text's length alone. The spaces come after the end record, where
  // content is ignored, so only the one extra character causes the refusal.
  text.resize(kHexWorkAreaSize + 1, ' ');
  EXPECT_EQ(Convert(text).result, 0);
  text.resize(kHexWorkAreaSize);
  EXPECT_EQ(Convert(text).result, 1);
}

// What DiagnoseHex says about texts HexToBin refuses: the record's line and
// the fault; and nothing about texts it accepts.
struct HexFaultCase {
  const char* name;
  std::string text;
  HexFault fault;
  // Lines count from 1; 0 is expected when the fault concerns the whole text and not one record.
  std::uint32_t line;
  // What the diagnosis should report with the fault, such as the checksum that would be right, the
  // count or the type. 0 means that the row does not check it.
  std::uint32_t value = 0;
};

// Built on the conversion fixture so that each case can be run through Convert as well.
class DiagnoseHexTable : public HexToBinTest, public ::testing::WithParamInterface<HexFaultCase> {};

TEST_P(DiagnoseHexTable, NamesTheLineAndTheFault) {
  const HexFaultCase& c = GetParam();
  // Checks the case itself first: a diagnosis only has to explain a text that HexToBin really
  // refuses.
  ASSERT_EQ(Convert(c.text).result, 0) << "HexToBin should refuse " << c.name;
  const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
  const HexDiagnosis d = DiagnoseHex(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(d.fault, c.fault);
  EXPECT_EQ(d.line, c.line);
  if (c.value != 0) EXPECT_EQ(d.value, c.value);
}

// One valid line, :020010000102EB with its CRLF. The NotHexDigit case spells out the same record
// with a Z in place of the last data digit.
const std::string kGood = HexRecord(0, 0x0010, {1, 2});

INSTANTIATE_TEST_SUITE_P(
    Faults, DiagnoseHexTable,
    ::testing::Values(
        HexFaultCase{"Empty", "", HexFault::Truncated, 1},
        HexFaultCase{"NoEndRecord", kGood + kGood, HexFault::Truncated, 3},
        HexFaultCase{"NoColon", kGood + "x" + kGood.substr(1) + EofRecord(), HexFault::NoColon, 2},
        HexFaultCase{"LfLineEnds", HexRecord(0, 0x10, {1, 2}, "\n") + EofRecord("\n"),
                     HexFault::LineEnd, 1},
        HexFaultCase{"LfAfterGoodLines",
                     kGood + kGood + HexRecord(0, 0x20, {3}, "\n") + EofRecord(), HexFault::LineEnd,
                     3},
        HexFaultCase{"BadChecksum", kGood + HexRecord(0, 0x20, {3}, "\r\n", 1) + EofRecord(),
                     HexFault::Checksum, 2, 0xDC},
        HexFaultCase{"NotHexDigit", ":02001000010ZEB\r\n" + EofRecord(), HexFault::NotHexDigit, 1},
        HexFaultCase{"CountAbove251", ":FC000000" + std::string(2 * 253, '0') + "\r\n",
                     HexFault::TooManyBytes, 1, 0xFC},
        HexFaultCase{"RecordPastTheText", kGood + ":04001000010203", HexFault::Truncated, 2},
        HexFaultCase{"UnknownType", kGood + HexRecord(6, 0, {}) + EofRecord(),
                     HexFault::UnknownType, 2, 6},
        HexFaultCase{"ShortAddressRecord", HexRecord(4, 0, {0}) + kGood + EofRecord(),
                     HexFault::AddressLength, 1, 4},
        HexFaultCase{"HighRecordBelowFirst",
                     LinearBase(0x0800) + HexRecord(0, 0x1000, {1}) + HexRecord(0, 0x0FFF, {2}) +
                         EofRecord(),
                     HexFault::BelowFirstRecord, 3},
        HexFaultCase{"PastTheWorkArea", LinearBase(0x0020) + HexRecord(0, 0, {1}) + EofRecord(),
                     HexFault::OutsideWorkArea, 2},
        HexFaultCase{"TooLong", std::string(kHexWorkAreaSize + 1, ':'), HexFault::TooLong, 0}),
    [](const ::testing::TestParamInfo<HexFaultCase>& info) { return info.param.name; });

TEST(DiagnoseHex, FindsNothingInTextsHexToBinAccepts) {
  // The second and third texts with kGood end in a lone LF and in no line end at all. After the
  // end record that is no fault, although a lone LF after an earlier record is one.
  for (const std::string& text :
       {EofRecord(), kGood + EofRecord(), kGood + EofRecord("\n"),
        LinearBase(0x0800) + kGood + EofRecord(""),
        SegmentBase(0x1000) + HexRecord(3, 0, {0, 0, 0, 0}) + kGood + EofRecord()}) {
    std::vector<std::uint8_t> work(kHexWorkAreaSize);
    std::uint32_t end = 0, lowest = 0;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Confirms that the text is accepted before requiring that DiagnoseHex finds no fault in it,
    // so the two functions are held to the same rules.
    ASSERT_EQ(
        HexToBin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), work.data(), end, lowest),
        1)
        << text;
    EXPECT_EQ(DiagnoseHex(bytes.data(), static_cast<std::uint32_t>(bytes.size())).fault,
              HexFault::None)
        << text;
  }
}

}  // namespace
}  // namespace kez
