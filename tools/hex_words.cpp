/*
 * Turns the converter's verdict on a HEX text into one sentence for people. HexRefusal runs
 * DiagnoseHex once, FaultText words the fault it reports, and the two are joined with the line
 * number where there is one. An empty string means the text was accepted.
 */
#include "hex_words.h"

#include <cstdio>

#include "cli_words.h"
#include "hex_to_bin.h"

namespace kez::cli {

namespace {

// Two upper-case hex digits of the low 8 bits: 0x1A3 gives "A3". The mask keeps the result at two
// digits, within the buffer.
std::string Byte(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value & 0xFF));
  return text;
}

// What d.value holds depends on the fault: a decimal count for TooManyBytes, a byte shown in hex
// for Checksum, UnknownType and AddressLength. The other faults do not read it.
std::string FaultText(const HexDiagnosis& d) {
  switch (d.fault) {
    case HexFault::None: return "";
    case HexFault::TooLong: return Say({"longer than 2 MiB", "长度超过 2 MiB"});
    case HexFault::NoColon:
      return Say({"the record does not start with ':'", "记录不是以 ':' 开头"});
    case HexFault::NotHexDigit:
      return Say({"a character that is not a hex digit", "含有不是十六进制数字的字符"});
    case HexFault::TooManyBytes:
      return Say({"{1} data bytes (at most 251)", "数据有 {1} 字节（最多 251）"},
                 {std::to_string(d.value)});
    case HexFault::Truncated:
      return Say({"the text ends here without an end-of-file record (type 01)",
                  "文本在此结束，没有文件结束记录（类型 01）"});
    case HexFault::Checksum:
      return Say({"wrong checksum (it should be {1})", "校验和错误（应为 {1}）"}, {Byte(d.value)});
    case HexFault::UnknownType:
      return Say({"record type {1} (only 00 to 05)", "记录类型 {1}（只接受 00 到 05）"},
                 {Byte(d.value)});
    case HexFault::LineEnd:
      return Say({"the line does not end with CR LF (the converter needs Windows line ends)",
                  "行尾不是 CR LF（转换器要求 Windows 换行）"});
    case HexFault::AddressLength:
      return Say({"an address record of type {1} with the wrong number of bytes",
                  "类型 {1} 的地址记录字节数不对"},
                 {Byte(d.value)});
    case HexFault::BelowFirstRecord:
      return Say(
          {"an address below the first data record's, in an image linked at 0x08000000 or above",
           "地址低于第一条数据记录的地址（映像链接在 0x08000000 或以上）"});
    case HexFault::OutsideWorkArea: return Say({"data placed beyond 2 MiB", "数据位置超出 2 MiB"});
  }
  // Reached by a fault without a case above; HexRefusal would then print its sentence with no
  // reason in it.
  return "";
}

}  // namespace

std::string HexRefusal(const std::uint8_t* text, std::uint32_t length) {
  const HexDiagnosis d = DiagnoseHex(text, length);
  if (d.fault == HexFault::None) return "";
  if (d.line == 0)
    return Say({"not Intel HEX the converter accepts: {1}", "不是转换器接受的 Intel HEX：{1}"},
               {FaultText(d)});
  return Say({"not Intel HEX the converter accepts: line {1}: {2}",
              "不是转换器接受的 Intel HEX：第 {1} 行：{2}"},
             {std::to_string(d.line), FaultText(d)});
}

}  // namespace kez::cli
