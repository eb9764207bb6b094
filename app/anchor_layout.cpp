/*
 * Splits a registered rectangle into position and size, then adds to each its own percentage of
 * the size change, using unsigned sums and products so extreme values wrap.
 */
#include "anchor_layout.h"

namespace kez {

namespace {

// 32-bit product with wrap-around instead of undefined overflow.
std::int32_t Mul32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

std::int32_t Add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

AnchorPlacement AnchoredPlacement(const AnchorRect& registered, const AnchorPercents& percents,
                                  std::int32_t dx, std::int32_t dy) {
  // Right is exclusive: edges 10 and 110 give 100.
  const std::int32_t width = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(registered.right) - static_cast<std::uint32_t>(registered.left));
  const std::int32_t height = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(registered.bottom) - static_cast<std::uint32_t>(registered.top));
  // C++ division truncates toward zero, as the layout always has.
  AnchorPlacement out;
  // Multiplying first keeps small changes: 30 at 50 gives 1500 / 100 = 15, while 30 / 100 would
  // already be 0.
  out.x = Add32(registered.left, Mul32(dx, percents.moveX) / 100);
  out.y = Add32(registered.top, Mul32(dy, percents.moveY) / 100);
  // Nothing clamps the result: width 50 with dx -80 at 100 becomes -30.
  out.width = Add32(width, Mul32(dx, percents.growX) / 100);
  out.height = Add32(height, Mul32(dy, percents.growY) / 100);
  return out;
}

}  // namespace kez
