/*
 * Decides whether an upgrade would take a package resource and words each reason against it.
 * ResourceRefusal starts from the stored bytes: it pads and unscrambles a copy, has
 * ExamineResource check it and passes on the first reason. ExamineResource checks the header
 * first, then the image, and collects its reasons in that order, so the order of the checks
 * decides which one ResourceRefusal tells.
 */
#include "package_refusals.h"

#include <cstdio>

#include "cli_words.h"
#include "hex_words.h"
#include "hex_to_bin.h"
#include "resources.h"
#include "unscramble.h"
#include "targets.h"
#include "upgrade_target.h"

namespace kez::cli {

namespace {

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

bool HasDongle(const PackageHeader& h) {
  return (h.targets & DescribeTarget(TargetType::Dongle).packageBit) != 0;
}

}  // namespace

std::string HexBytes(const std::uint8_t* data, std::size_t count) {
  std::string text;
  // Room for a space, two digits and the terminating NUL.
  char pair[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", data[i]);
    text += pair;
  }
  return text;
}

ResourceExamination ExamineResource(std::span<const std::uint8_t> package, std::uintmax_t size,
                                    bool asPackage) {
  ResourceExamination in;
  in.header = *ReadHeader(package);
  const PackageHeader& h = in.header;
  // Without the magic no other header field can be believed, so this refusal ends the examination.
  // The length refusals below let it go on, and later ones may join them.
  if (!h.HasMagic()) {
    in.refusals.push_back(
        Say({"bad Magic {1} after unscrambling (expected AB 56 CE 58): not a package, or "
             "scrambled with another key",
             "解扰后的 Magic 为 {1}（应为 AB 56 CE 58）：不是升级包，或用了别的密钥加扰"},
            {HexBytes(h.magic.data(), 4)}));
    return in;
  }
  // Widened before the addition, so a huge ImageLength cannot wrap round and pass for a short
  // package.
  const std::uint64_t described = kHeaderLength + static_cast<std::uint64_t>(h.imageLength);
  if (h.imageLength > kMaxImageLength) {
    in.refusals.push_back(Say({"ImageLength {1} runs past the package (at most {2})",
                               "ImageLength {1} 超出了升级包（最多 {2}）"},
                              {std::to_string(h.imageLength), std::to_string(kMaxImageLength)}));
  } else if (size < described) {
    // The missing tail would be taken from the zero padding, unscrambled:
    // bytes nobody packed.
    in.refusals.push_back(
        Say({"the file is shorter than the package it describes: {1} bytes, the header "
             "and image need {2}",
             "文件比它描述的升级包短：只有 {1} 字节，头部和映像需要 {2} 字节"},
            {std::to_string(size), std::to_string(described)}));
  }
  if (asPackage && HasDongle(h) && DescriptorTooLong(h.settings))
    in.refusals.push_back(Say({"DescriptorLength {1} is longer than the descriptor field",
                               "DescriptorLength {1} 超出了描述符字段"},
                              {std::to_string(h.settings.DescriptorLength)}));

  const std::span<const std::uint8_t> image = ImageDataOf(package);
  const auto checkRange = [&](std::uint32_t flatLength) {
    if (auto problem = FlashRangeProblem(h.startAddress, flatLength))
      in.refusals.push_back(*problem);
  };
  if (h.IsBinaryImage()) {
    if (image.size() > 8) in.identification = image[8];
    // An ImageLength over the limit has been refused above already; a range check on it would only
    // add a second complaint about the same number.
    if (h.imageLength <= kMaxImageLength) checkRange(h.imageLength);
  } else {
    in.hexTried = true;
    std::vector<std::uint8_t> workArea(kHexWorkAreaSize);
    // An end below the lowest address counts as a failed conversion too: the flash length further
    // down is their unsigned difference, which would wrap.
    in.hexOk = HexToBin(image.data(), static_cast<std::uint32_t>(image.size()), workArea.data(),
                        in.end, in.lowest) != 0 &&
               in.end >= in.lowest;
    if (!in.hexOk) {
      std::string why = HexRefusal(image.data(), static_cast<std::uint32_t>(image.size()));
      in.refusals.push_back(
          why.empty() ? Say({"the HEX image does not convert: its lowest address lies past its end",
                             "HEX 映像无法转换：最低地址在末尾之后"})
                      : Say({"the HEX image is {1}", "HEX 映像{1}"}, {why}));
      return in;
    }
    // The work area is indexed by address, so the identification is again the image's byte 8: with
    // a lowest address of 0x1000 it is workArea[0x1008]. The sum is made in 64 bits to keep a
    // lowest address near the 32-bit limit from wrapping into range.
    if (static_cast<std::uint64_t>(in.lowest) + 8 < kHexWorkAreaSize)
      in.identification = workArea[in.lowest + 8];
    checkRange(in.end - in.lowest);
  }
  // An image too short to hold an identification leaves it unset, and this comparison is then
  // skipped.
  if (asPackage && HasDongle(h) && in.identification &&
      !SameGeneration(*in.identification, h.settings.ChipType))
    in.refusals.push_back(
        Say({"the image's identification {1} is for another hardware generation than "
             "ChipType {2}: the dongle would refuse it",
             "映像的标识 {1} 与 ChipType {2} 不是同一代硬件：接收器会拒绝它"},
            {Hex2(*in.identification), Hex2(h.settings.ChipType)}));
  return in;
}

std::optional<std::string> ResourceRefusal(std::span<const std::uint8_t> stored, bool asPackage) {
  // Must come before the copy, which writes into a buffer of exactly this size.
  if (stored.size() > kImageBufferSize)
    return Say({"longer than the {1} bytes allowed", "长度超过允许的 {1} 字节"},
               {std::to_string(kImageBufferSize)});
  std::vector<std::uint8_t> plain(kImageBufferSize, 0);
  std::copy(stored.begin(), stored.end(), plain.begin());
  Unscramble(plain);
  const ResourceExamination in = ExamineResource(plain, stored.size(), asPackage);
  if (in.refusals.empty()) return std::nullopt;
  return in.refusals.front();
}

}  // namespace kez::cli
