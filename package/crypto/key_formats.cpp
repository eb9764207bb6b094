/*
 * Turns PEM text and DER encodings of P-256 keys and signatures into plain bytes, and bytes into
 * hex. PemBlock cuts out the text between two label lines and hands it to Base64Decode.
 * P256PointOf compares a key with a fixed prefix instead of walking its DER, while RawSignatureOf
 * walks a signature with two ReadScalar calls that share one offset. Input that breaks a rule
 * gives an empty optional, and no state is kept between calls.
 */
#include "key_formats.h"

#include <algorithm>

namespace kez::crypto {
namespace {

// SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, BIT STRING (0 unused bits) 04 ... }
constexpr std::array<std::uint8_t, 27> kP256SpkiPrefix{
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Gathers four characters of 6 bits into 24 bits and emits three bytes. Whitespace is skipped
// wherever it stands, so the line breaks of a PEM body need no handling by the caller.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0 || padding > 0) return std::nullopt;  // data after padding
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // The last group is complete, or has 2 characters with == or 3 with =. A single character
  // carries 6 bits, too few for a byte.
  if (count == 1 || padding > 2 || (count != 0 && count + padding != 4) ||
      (count == 0 && padding != 0))
    return std::nullopt;
  // Two characters hold 12 bits, the top 8 of them data: TQ== gives 19 and 16, so 1232 >> 4 is 77,
  // the letter M.
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

// One strict DER INTEGER into 32 big-endian bytes; advances `at`.
bool ReadScalar(std::span<const std::uint8_t> der, std::size_t& at, std::uint8_t* out) {
  if (at + 2 > der.size() || der[at] != 0x02) return false;
  const std::size_t len = der[at + 1];
  at += 2;
  if (len == 0 || len > 33 || at + len > der.size()) return false;
  const std::uint8_t* p = der.data() + at;
  if (p[0] & 0x80) return false;                                // negative
  if (len > 1 && p[0] == 0x00 && !(p[1] & 0x80)) return false;  // not minimal
  std::size_t skip = (p[0] == 0x00 && len > 1) ? 1 : 0;
  // A length of 33 is allowed only when the first byte is a zero that gets skipped; otherwise the
  // copy below would start before `out`.
  if (len - skip > 32) return false;
  std::fill(out, out + 32, 0);
  // Right-aligns the value: 02 01 05 becomes 31 zero bytes and then 05.
  std::copy(p + skip, p + len, out + 32 - (len - skip));
  at += len;
  return std::any_of(out, out + 32, [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PemBlock(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto from = text.find(begin);
  if (from == std::string_view::npos) return std::nullopt;
  const auto bodyStart = from + begin.size();
  const auto to = text.find(end, bodyStart);
  if (to == std::string_view::npos) return std::nullopt;
  auto der = Base64Decode(text.substr(bodyStart, to - bodyStart));
  if (!der || der->empty()) return std::nullopt;
  return der;
}

std::optional<std::array<std::uint8_t, 64>> P256PointOf(std::span<const std::uint8_t> spki) {
  if (spki.size() != kP256SpkiLength ||
      !std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), spki.begin()))
    return std::nullopt;
  std::array<std::uint8_t, 64> point{};
  std::copy(spki.begin() + kP256SpkiPrefix.size(), spki.end(), point.begin());
  return point;
}

std::optional<std::array<std::uint8_t, 64>> RawSignatureOf(std::span<const std::uint8_t> der) {
  // The longest form is 30 46 (02 21 00 r) (02 21 00 s): short lengths only.
  if (der.size() < 8 || der.size() > 72 || der[0] != 0x30 || der[1] != der.size() - 2)
    return std::nullopt;
  std::array<std::uint8_t, 64> raw{};
  std::size_t at = 2;
  if (!ReadScalar(der, at, raw.data()) || !ReadScalar(der, at, raw.data() + 32))
    return std::nullopt;
  // The two integers must fill the sequence exactly, so bytes after s are refused.
  if (at != der.size()) return std::nullopt;
  return raw;
}

std::string HexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace kez::crypto
