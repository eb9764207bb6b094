// A package resource of any content and any length, through the loader and
// then through the upgrade engine's image handling, with a device library
// that accepts the device (search, identification, device information) and
// records what the engine asks of it.
//
// Input: byte 0 chooses the form, byte 1 is the chip code the device reports
// (unless the form says "the image's own generation"), the rest is the head
// of the resource. Form bits:
//   0    the head is a plain package, scrambled here into the resource
//        (so that the Magic usually matches), or the raw resource itself
//   1-2  resource length: 2,097,152 bytes (0, 1), only the head (2), or one
//        byte more than the loader accepts (3)
//   3    the resource is keyboard slot A or B after a fixed good package
//   4    the device reports the generation of the image (it may then erase)
//   5    the device accepts the erase (programming, verification and end follow)
//   6    the messages start in Chinese
//
// What must hold, and is checked here against a model of the rules:
//  - the loader takes a resource exactly when it fits and its Magic matches,
//    leaves the unscrambled bytes in ImageBuffer, and changes the settings,
//    flags and language only on success (a slot never changes them);
//  - the engine refuses an ImageLength beyond ImageBuffer before it searches,
//    refuses what cannot be converted or belongs to another generation, each
//    with exactly one message, and never erases then;
//  - when it erases, the count is the one the image length gives, and
//    programming and verification get ImageData and ImageLength inside
//    ImageBuffer, nothing more.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "hex_to_bin.h"
#include "package_loader.h"
#include "packer.h"
#include "unscramble.h"
#include "support/recording_ui.h"
#include "user_texts.h"
#include "upgrade_target.h"

namespace {

using kez::kImageBufferSize;

struct Call {
  std::uint16_t address = 0;
  std::uint16_t count = 0;
};

class FuzzIap final : public kez::IapApi {
 public:
  FuzzIap(const kez::PackageState& state, std::uint8_t chip, bool eraseAccepted)
      : state_(state), chip_(chip), eraseAccepted_(eraseAccepted) {}

  int SearchDevEx(std::uint16_t, std::uint16_t) override { return 0; }
  int SearchDevChipType(std::uint8_t, std::uint16_t, std::uint16_t) override {
    ++searches;
    return 1;
  }
  int GetFirmwareCnt_KEZ() override { return 1; }
  int GetDevInfo(std::uint8_t, DeviceInfo* info) override {
    *info = DeviceInfo{0, 0, {chip_, 0}};
    return 1;
  }
  int SetDevCHR(std::uint8_t kind, const std::uint8_t* data, std::uint8_t length) override {
    // Only the 32 descriptor bytes of the header may ever be sent.
    KEZ_FUZZ_CHECK(kind == 1 && length <= 32);
    KEZ_FUZZ_CHECK(data == state_.Settings.Descriptor.data());
    return 1;
  }
  int SetVIDPID(std::uint16_t, std::uint16_t) override { return 1; }
  int Erase(std::uint16_t address, std::uint16_t count) override {
    erase = Call{address, count};
    return eraseAccepted_ ? 1 : 0;
  }
  int Program(const std::uint8_t* image, std::uint32_t length, std::uint8_t,
              std::uint16_t) override {
    CheckImage(image, length);
    ++programs;
    return 1;
  }
  int Verify(const std::uint8_t* image, std::uint32_t length, std::uint8_t,
             std::uint16_t) override {
    CheckImage(image, length);
    ++verifies;
    return 1;
  }
  int End() override {
    ++ends;
    return 1;
  }
  int GetProgress() override { return 0; }

  int searches = 0;
  std::optional<Call> erase;
  int programs = 0;
  int verifies = 0;
  int ends = 0;

 private:
  // The library reads `length` bytes from `image`: they must all lie in
  // ImageBuffer, and they are read here so that the address sanitizer sees
  // any that do not.
  void CheckImage(const std::uint8_t* image, std::uint32_t length) {
    const std::uint8_t* begin = state_.ImageBuffer.data();
    KEZ_FUZZ_CHECK(image == begin + kez::header::kImageData);
    KEZ_FUZZ_CHECK(length <= kImageBufferSize - kez::header::kImageData);
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum += image[i];
    touched = sum;
  }

  const kez::PackageState& state_;
  std::uint8_t chip_;
  bool eraseAccepted_;
  volatile unsigned touched = 0;
};

// The resources by id, over bytes the caller keeps.
class SpanResources final : public kez::ResourceProvider {
 public:
  void Set(int id, std::span<const std::uint8_t> bytes) { resources_[id] = bytes; }
  std::optional<std::span<const std::uint8_t>> Find(int id) const override {
    const auto it = resources_.find(id);
    if (it == resources_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<int, std::span<const std::uint8_t>> resources_;
};

// A package that loads, for the keyboard-slot form: the settings a slot must
// never change.
const std::vector<std::uint8_t>& GoodPackage() {
  static const std::vector<std::uint8_t> resource = [] {
    kez::PackageDescription d;
    d.language = 0;
    d.targets = kez::kTargetDongleBit | kez::kTargetKeyboardABit | kez::kTargetKeyboardBBit;
    d.imageFormat = kez::kImageFormatBinary;
    d.startAddress = 0x1000;
    d.settings.ChipType = 0x25;
    d.settings.PrimaryVid = 0x1A2B;
    d.settings.PrimaryPid = 0x0001;
    d.settings.SecondaryVid = 0x3C4D;
    d.settings.SecondaryPid = 0x0002;
    std::vector<std::uint8_t> image(64, 0x20);
    return kez::BuildResource(d, image);
  }();
  return resource;
}

const std::vector<std::uint8_t>& Zeros() {
  static const std::vector<std::uint8_t> zeros(kImageBufferSize, 0);
  return zeros;
}

// What scrambling adds to each byte: the transform applied to zeros.
const std::vector<std::uint8_t>& KeyStream() {
  static const std::vector<std::uint8_t> stream = [] {
    std::vector<std::uint8_t> bytes(kImageBufferSize, 0);
    kez::Unscramble(bytes);
    return bytes;
  }();
  return stream;
}

// Loaded once: the state a keyboard slot is loaded on top of.
const kez::PackageState& GoodState() {
  static const kez::PackageState& state = *[] {
    static kez::PackageState loaded;
    kez::test::RecordingUi ui;
    SpanResources resources;
    resources.Set(kez::kPackageResourceId, GoodPackage());
    KEZ_FUZZ_CHECK(kez::test::LoadPackage(loaded, ui, resources) == 1);
    return &loaded;
  }();
  return state;
}

bool SameSettings(const kez::PackageSettings& a, const kez::PackageSettings& b) {
  return a.ChipType == b.ChipType && a.PrimaryVid == b.PrimaryVid && a.PrimaryPid == b.PrimaryPid &&
         a.SecondaryVid == b.SecondaryVid && a.SecondaryPid == b.SecondaryPid &&
         a.SetDescriptor == b.SetDescriptor && a.SetIds == b.SetIds && a.NewVid == b.NewVid &&
         a.NewPid == b.NewPid && a.DescriptorLength == b.DescriptorLength &&
         a.Descriptor == b.Descriptor;
}

// The settings as the header's bytes state them.
kez::PackageSettings SettingsOf(const std::uint8_t* p) {
  kez::PackageSettings s;
  s.ChipType = p[13];
  s.PrimaryVid = static_cast<std::uint16_t>(p[14] | p[15] << 8);
  s.PrimaryPid = static_cast<std::uint16_t>(p[16] | p[17] << 8);
  s.SecondaryVid = static_cast<std::uint16_t>(p[18] | p[19] << 8);
  s.SecondaryPid = static_cast<std::uint16_t>(p[20] | p[21] << 8);
  s.SetDescriptor = p[22];
  s.SetIds = p[23];
  s.NewVid = static_cast<std::uint16_t>(p[24] | p[25] << 8);
  s.NewPid = static_cast<std::uint16_t>(p[26] | p[27] << 8);
  s.DescriptorLength = p[28];
  std::copy(p + 29, p + 61, s.Descriptor.begin());
  return s;
}

std::uint16_t ExpectedEraseCount(std::uint32_t length) {
  const std::uint64_t count = length <= 0x30000 ? (std::uint64_t{length} + 0xFFFF) / 0x10000 * 16
                                                : (std::uint64_t{length} + 0x3FFF) / 0x4000 * 4;
  return static_cast<std::uint16_t>(count);
}

std::vector<std::string> MessageTexts(const kez::test::RecordingUi& ui) {
  std::vector<std::string> texts;
  for (const kez::UiMessage& m : ui.Messages()) texts.push_back(m.text);
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GoodState();
  KeyStream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size - 2 > kImageBufferSize) return 0;
  const std::uint8_t form = data[0];
  const std::uint8_t reportedChip = data[1];
  const std::uint8_t* head = data + 2;
  const std::size_t headSize = size - 2;
  const bool plainHead = form & 0x01;
  const int lengthForm = (form >> 1) & 3;
  const bool slot = form & 0x08;
  const bool sameGeneration = form & 0x10;
  const bool eraseAccepted = form & 0x20;
  const bool chineseFirst = form & 0x40;

  // The resource, and the ImageBuffer a loader must leave for it. Scrambling
  // is an XOR with a key stream, so both are built from the head and two
  // fixed 2,097,152-byte areas instead of running the transform here.
  const std::vector<std::uint8_t>& stream = KeyStream();
  std::vector<std::uint8_t> expectedHead(head, head + headSize);
  std::vector<std::uint8_t> scrambledHead(head, head + headSize);
  for (std::size_t i = 0; i < headSize; ++i) {
    (plainHead ? scrambledHead : expectedHead)[i] ^= stream[i];
  }
  // Kept between runs: a fresh 2 MiB block per run costs more than the code
  // under test.
  static std::vector<std::uint8_t> resource;
  resource.reserve(kImageBufferSize + 1);
  resource.assign(scrambledHead.begin(), scrambledHead.end());
  if (lengthForm != 2) {
    // Behind the head: the scrambled zeros of a plain package, or zeros.
    const std::vector<std::uint8_t>& tail = plainHead ? stream : Zeros();
    resource.insert(resource.end(), tail.begin() + headSize, tail.end());
    if (lengthForm == 3) resource.push_back(0);
  }
  // The loader zero-fills behind a short resource before unscrambling.
  const std::vector<std::uint8_t>& expectedTail = plainHead && lengthForm != 2 ? Zeros() : stream;
  const bool fits = resource.size() <= kImageBufferSize;
  bool magic = true;
  for (std::size_t i = 0; i < kez::kPackageMagic.size(); ++i) {
    const std::uint8_t b = i < headSize ? expectedHead[i] : expectedTail[i];
    magic = magic && b == kez::kPackageMagic[i];
  }

  static kez::PackageState state;
  kez::test::RecordingUi ui;
  SpanResources resources;
  const int slotNumber = form >> 7;
  int result = 0;
  if (slot) {
    // As the fixed good package left it.
    const kez::PackageState& good = GoodState();
    state.Settings = good.Settings;
    state.UiLanguage = good.UiLanguage.load();
    state.DongleEnabled = good.DongleEnabled.load();
    state.KeyboardAEnabled = good.KeyboardAEnabled.load();
    state.KeyboardBEnabled = good.KeyboardBEnabled.load();
    resources.Set(kez::KeyboardSlotResourceId(slotNumber), resource);
  } else {
    // Sentinels: a refused package changes nothing.
    state.Settings = kez::PackageSettings{};
    state.Settings.ChipType = 0xC3;
    state.Settings.Descriptor.fill(0x3C);
    state.UiLanguage = chineseFirst ? 1 : 0;
    state.DongleEnabled = 0;
    state.KeyboardAEnabled = 0;
    state.KeyboardBEnabled = 0;
    resources.Set(kez::kPackageResourceId, resource);
  }
  std::fill(state.ImageBuffer.begin(), state.ImageBuffer.end(), 0x77);
  const kez::PackageSettings settingsBefore = state.Settings;
  const int languageBefore = state.UiLanguage;
  const int flagsBefore =
      state.DongleEnabled + 2 * state.KeyboardAEnabled + 4 * state.KeyboardBEnabled;

  result = slot ? kez::test::LoadKeyboardImage(state, ui, resources, slotNumber)
                : kez::test::LoadPackage(state, ui, resources);

  // ---- the loader ----
  KEZ_FUZZ_CHECK(result == (fits && magic ? 1 : 0));
  if (!fits) {
    KEZ_FUZZ_CHECK(std::all_of(state.ImageBuffer.begin(), state.ImageBuffer.end(),
                               [](std::uint8_t v) { return v == 0x77; }));
  } else {
    KEZ_FUZZ_CHECK(headSize == 0 ||
                   std::memcmp(state.ImageBuffer.data(), expectedHead.data(), headSize) == 0);
    KEZ_FUZZ_CHECK(std::memcmp(state.ImageBuffer.data() + headSize, expectedTail.data() + headSize,
                               kImageBufferSize - headSize) == 0);
  }
  const int flagsAfter =
      state.DongleEnabled + 2 * state.KeyboardAEnabled + 4 * state.KeyboardBEnabled;
  if (result == 0 || slot) {
    KEZ_FUZZ_CHECK(SameSettings(state.Settings, settingsBefore));
    KEZ_FUZZ_CHECK(state.UiLanguage == languageBefore);
    KEZ_FUZZ_CHECK(flagsAfter == flagsBefore);
  }
  if (result == 0) {
    const std::string rejected = languageBefore != 0 ? (slot ? "资源解压失败!" : "资源解压失败")
                                                     : "Resource decompression failed!";
    KEZ_FUZZ_CHECK(MessageTexts(ui) == std::vector<std::string>{rejected});
    return 0;
  }
  KEZ_FUZZ_CHECK(ui.Messages().empty());
  const std::uint8_t* plain = state.ImageBuffer.data();
  if (!slot) {
    KEZ_FUZZ_CHECK(SameSettings(state.Settings, SettingsOf(plain)));
    KEZ_FUZZ_CHECK(state.UiLanguage == plain[4]);
    const int targets = plain[5];
    const int expectedFlags =
        ((targets & 1) ? 1 : 0) + ((targets & 4) ? 2 : 0) + ((targets & 8) ? 4 : 0);
    KEZ_FUZZ_CHECK(flagsAfter == (flagsBefore | expectedFlags));
  }

  // ---- the engine, up to the erase (and past it when the device agrees) ----
  const std::uint8_t format = plain[6];
  const std::uint16_t start = static_cast<std::uint16_t>(plain[7] | plain[8] << 8);
  const std::uint32_t length =
      plain[9] | plain[10] << 8 | plain[11] << 16 | static_cast<std::uint32_t>(plain[12]) << 24;

  // What the engine must conclude, worked out from the rules.
  const kez::Words* expectedFailure = nullptr;
  std::uint32_t flatLength = 0;
  std::uint8_t identification = 0;
  bool searched = false;
  if (length > kImageBufferSize - kez::header::kImageData) {
    expectedFailure = &kez::msg::kImageTooLong;
  } else {
    searched = true;
    if (state.Settings.SetDescriptor != 0 && state.Settings.DescriptorLength > 32) {
      expectedFailure = &kez::msg::kSetDescriptorFailed;
    } else if (format == 1) {
      flatLength = length;
      identification = plain[kez::header::kImageData + 8];
    } else {
      static std::vector<std::uint8_t> area(kez::kHexWorkAreaSize);
      std::uint32_t end = 0;
      std::uint32_t lowest = 0;
      if (kez::HexToBin(plain + kez::header::kImageData, length, area.data(), end, lowest) != 1 ||
          lowest + 8 >= area.size()) {
        expectedFailure = &kez::msg::kHexToBinFailed;
      } else {
        flatLength = end - lowest;
        identification = area[lowest + 8];
      }
    }
  }
  // Address 0 is the default start for every step; blocks name 16-byte units
  // up to 0xFFFFF, and the last word is padded.
  const std::uint32_t effectiveStart = start == 0 ? 0x1000u : start;
  if (expectedFailure == nullptr &&
      (effectiveStart % 16 != 0 ||
       effectiveStart + (static_cast<std::uint64_t>(flatLength) + 3) / 4 * 4 > 0x100000)) {
    expectedFailure = &kez::msg::kImageAddressOutOfRange;
  }
  const std::uint8_t chip = sameGeneration ? identification : reportedChip;
  const bool erases = expectedFailure == nullptr && (identification >> 4) == (chip >> 4);
  if (expectedFailure == nullptr && !erases) expectedFailure = &kez::msg::kGenerationMismatch;
  if (erases && !eraseAccepted) expectedFailure = &kez::msg::kEraseFailed;

  FuzzIap iap(state, chip, eraseAccepted);
  kez::UpgradeContext ctx(state, iap, resources, [](std::chrono::milliseconds) {});
  kez::test::RecordedRun shown(ui, state);
  ctx.observer = &shown;
  const kez::TargetType target = !slot             ? kez::TargetType::Dongle
                                 : slotNumber == 0 ? kez::TargetType::KeyboardA
                                                   : kez::TargetType::KeyboardB;
  const int upgraded = kez::UpgradeTarget(ctx, target);

  KEZ_FUZZ_CHECK(ctx.UpgradeBusy == 0);
  KEZ_FUZZ_CHECK((iap.searches != 0) == searched);
  KEZ_FUZZ_CHECK(iap.erase.has_value() == erases);
  if (erases) {
    KEZ_FUZZ_CHECK(iap.erase->address == effectiveStart);
    KEZ_FUZZ_CHECK(iap.erase->count == ExpectedEraseCount(flatLength));
  }
  const std::vector<std::string> messages = MessageTexts(ui);
  if (expectedFailure != nullptr) {
    KEZ_FUZZ_CHECK(upgraded == 0);
    KEZ_FUZZ_CHECK(messages == std::vector<std::string>{kez::msg::Pick(state, *expectedFailure)});
    KEZ_FUZZ_CHECK(iap.programs == 0 && iap.verifies == 0 && iap.ends == 0);
  } else {
    KEZ_FUZZ_CHECK(upgraded == 1);
    KEZ_FUZZ_CHECK(messages.empty());
    KEZ_FUZZ_CHECK(iap.programs == 1 && iap.verifies == 1 && iap.ends == 1);
  }
  return 0;
}
