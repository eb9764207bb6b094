// Anchoring of controls to the window's size: each registered control keeps
// the rectangle it had when registered and takes a share (in percent) of the
// width and height change. Pure arithmetic, so the rules can be tested apart
// from any window.
#pragma once

#include <cstdint>

namespace kez {

struct AnchorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const AnchorRect&) const = default;
};

struct AnchorPercents {
  std::int32_t moveX = 0;  // share of the width change added to the left edge
  std::int32_t moveY = 0;  // share of the height change added to the top edge
  std::int32_t growX = 0;  // share of the width change added to the width
  std::int32_t growY = 0;  // share of the height change added to the height
};

struct AnchorPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const AnchorPlacement&) const = default;
};

// Where a control registered at `registered` goes when the client area is
// dx wider and dy higher than at registration. The products wrap in 32 bits
// and every division by 100 truncates toward zero, so a width change of -3 at
// 50 % moves the edge by -1, not -2.
AnchorPlacement AnchoredPlacement(const AnchorRect& registered, const AnchorPercents& percents,
                                  std::int32_t dx, std::int32_t dy);

}  // namespace kez
