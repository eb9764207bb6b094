// The status label's state and drawing rules, free of any toolkit: its
// colours, transparency, style bits and font description, and what each
// operation asks the front end to redraw. The Qt label and the Win32
// owner-drawn static both keep one of these and only draw what it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kez {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
  // The 0x00BBGGRR form of the desktop's colour values.
  constexpr std::uint32_t ColorRef() const {
    return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) |
           (static_cast<std::uint32_t>(b) << 16);
  }
};

// Style bits of a static text control; the label keeps them so that its
// alignment rules stay those of the control it was designed as.
inline constexpr std::uint32_t kSsCenter = 0x0001;
inline constexpr std::uint32_t kSsRight = 0x0002;
inline constexpr std::uint32_t kSsCenterImage = 0x0200;  // one line, centred vertically

// The logical-font description the label's font is made from.
struct LabelFontSpec {
  std::int32_t height = -14;  // negative: character height in pixels
  std::int32_t width = 0;
  std::int32_t escapement = 0;
  std::int32_t orientation = 0;
  std::int32_t weight = 400;
  std::uint8_t italic = 0;
  std::uint8_t underline = 0;
  std::uint8_t strikeOut = 0;
  std::uint8_t charSet = 1;  // default character set
  std::uint8_t outPrecision = 0;
  std::uint8_t clipPrecision = 0;
  std::uint8_t quality = 0;
  std::uint8_t pitchAndFamily = 0x10;  // roman family
  std::string faceName = "黑体";       // UTF-8, at most 31 bytes
  bool operator==(const LabelFontSpec&) const = default;
};

// Face names fit the 32-byte field with its terminating zero.
inline constexpr std::size_t kFaceNameMaxBytes = 31;

// Cuts a UTF-8 face name to the field's size without splitting a character.
std::string FitFaceName(const std::string& name);

enum class HAlign { Left, Centre, Right };

// Where and how the text goes in the label's rectangle.
struct TextPlacement {
  HAlign horizontal = HAlign::Left;
  // true: one line, centred vertically; false: at the top, wrapped at words.
  bool singleLineCentred = false;
  bool operator==(const TextPlacement&) const = default;
};

// What an operation asks the front end to do (all on the window's thread).
enum LabelRedraw : unsigned {
  kRedrawNothing = 0,
  kRedrawLabel = 1u << 0,       // repaint the label
  kRedrawUnderLabel = 1u << 1,  // have the parent repaint what lies under it
  kRecreateFont = 1u << 2,      // make the font from FontSpec() anew
};

class LabelModel {
 public:
  // The set-up when the dialog binds the label: centred on one line, 14 px
  // "宋体", not bold, not underlined.
  unsigned PreSubclassWindow();

  // Nothing is redrawn until the label next paints.
  unsigned SetForeColor(Rgb color);
  // Makes the background opaque in `color`; nothing happens when it already
  // is, but a transparent label turns opaque even in its current colour.
  unsigned SetBackColor(Rgb color);
  // horizontal: 0 left, 1 centred, 2 right, anything else unchanged;
  // verticalCentre: 1 centres one line vertically, anything else puts the
  // text at the top.
  unsigned SetAlignment(int horizontal, int verticalCentre);
  // Bold and underline only ever switch on: a later call without them keeps
  // them.
  unsigned SetLabelFont(int height, const std::string& faceNameUtf8, int bold, int underline);
  // A new text (or a move) first has the parent repaint what lies under the
  // label, so that a transparent label never leaves remains of its old text.
  unsigned SetText(const std::string& textUtf8);
  static unsigned Moved() { return kRedrawUnderLabel; }

  Rgb ForeColor() const { return foreColor_; }
  Rgb BackColor() const { return backColor_; }
  bool Transparent() const { return transparent_; }
  const LabelFontSpec& FontSpec() const { return fontSpec_; }
  std::uint32_t StyleBits() const { return style_; }
  const std::string& Text() const { return text_; }
  TextPlacement Placement() const;
  // Wrapped lines are laid out in cells as tall as the font's pixel height,
  // as the label was designed with; 0 when the font asks for no height.
  int LinePitch() const;

 private:
  Rgb foreColor_{0, 0, 0};
  Rgb backColor_{250, 250, 250};
  bool transparent_ = true;
  LabelFontSpec fontSpec_;
  std::uint32_t style_ = 0;  // left-aligned, top
  std::string text_;
};

}  // namespace kez
