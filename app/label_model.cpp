/*
 * Each setter changes the stored state at once and returns a mask of redraw bits for the caller to
 * carry out, since nothing is drawn here. Placement and LinePitch later turn the style bits and
 * font height into layout terms for painting. PreSubclassWindow overwrites alignment, font height
 * and face, so custom settings have to follow it.
 */
#include "label_model.h"

#include <cstdlib>

namespace kez {

std::string FitFaceName(const std::string& name) {
  if (name.size() <= kFaceNameMaxBytes) return name;
  // name[end] is the first byte dropped; while it is a continuation byte the cut would split a
  // character. Eleven 3-byte characters (33 bytes) are cut at 30, not 31.
  std::size_t end = kFaceNameMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

unsigned LabelModel::PreSubclassWindow() {
  style_ &= ~(kSsCenter | kSsRight);
  style_ |= kSsCenter | kSsCenterImage;
  return SetLabelFont(14, "宋体", 0, 0) | kRedrawLabel;
}

unsigned LabelModel::SetForeColor(Rgb color) {
  foreColor_ = color;
  return kRedrawNothing;
}

unsigned LabelModel::SetBackColor(Rgb color) {
  if (!transparent_ && color == backColor_) return kRedrawNothing;
  transparent_ = false;
  backColor_ = color;
  return kRedrawLabel;
}

unsigned LabelModel::SetAlignment(int horizontal, int verticalCentre) {
  switch (horizontal) {
    case 0: style_ &= ~(kSsCenter | kSsRight); break;
    case 1: style_ = (style_ & ~kSsRight) | kSsCenter; break;
    case 2: style_ = (style_ & ~kSsCenter) | kSsRight; break;
    default: break;
  }
  if (verticalCentre == 1) {
    style_ |= kSsCenterImage;
  } else {
    style_ &= ~kSsCenterImage;
  }
  return kRedrawLabel;
}

unsigned LabelModel::SetLabelFont(int height, const std::string& faceNameUtf8, int bold,
                                  int underline) {
  if (bold != 0) fontSpec_.weight = 700;
  // 14 is stored as -14; LinePitch drops the sign again.
  fontSpec_.height = -height;
  fontSpec_.faceName = FitFaceName(faceNameUtf8);
  if (underline != 0) fontSpec_.underline = 1;
  return kRecreateFont | kRedrawLabel;
}

unsigned LabelModel::SetText(const std::string& textUtf8) {
  text_ = textUtf8;
  return kRedrawUnderLabel | kRedrawLabel;
}

TextPlacement LabelModel::Placement() const {
  TextPlacement p;
  // Right is tested first, so it would win over centre; the setters leave at most one of the two
  // bits set.
  if (style_ & kSsRight) {
    p.horizontal = HAlign::Right;
  } else if (style_ & kSsCenter) {
    p.horizontal = HAlign::Centre;
  }
  p.singleLineCentred = (style_ & kSsCenterImage) != 0;
  return p;
}

int LabelModel::LinePitch() const { return std::abs(fontSpec_.height); }

}  // namespace kez
