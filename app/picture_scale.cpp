/*
 * Resamples a picture in two passes, across each row and then down the columns, and scales single
 * lengths to a DPI. Taps works out the source pixels and weights for one axis, once per axis, so
 * the pixel loops only multiply and add. Both passes rely on every tap lying inside the source and
 * its weights adding up to about 1.
 */
#include "picture_scale.h"

#include <algorithm>
#include <cmath>

namespace kez {

namespace {

// For each destination pixel along one axis: the source pixels it takes and
// their weights (a tent filter, widened to the shrink factor when shrinking
// so that every source pixel counts).
struct Tap {
  int first = 0;
  std::vector<float> weights;
};

// Pixel centres are matched, hence the halves. Shrinking 4 to 2 gives scale and support 2; pixel 0
// has its centre at 0.5 and takes source pixels 0 to 2 with weights 0.75, 0.75 and 0.25, divided
// by their sum 1.75. Both sizes must be at least 1.
std::vector<Tap> Taps(int from, int to) {
  std::vector<Tap> taps(static_cast<std::size_t>(to));
  const double scale = static_cast<double>(from) / to;
  const double support = std::max(1.0, scale);
  for (int x = 0; x < to; ++x) {
    const double centre = (x + 0.5) * scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)) + 1);
    const int hi = std::min(from - 1, static_cast<int>(std::ceil(centre + support)) - 1);
    Tap& tap = taps[static_cast<std::size_t>(x)];
    tap.first = lo;
    double sum = 0;
    for (int s = lo; s <= hi; ++s) {
      const double w = std::max(0.0, 1.0 - std::abs(s - centre) / support);
      tap.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // past the last pixel: take the nearest one
      tap.first = std::clamp(static_cast<int>(std::lround(centre)), 0, from - 1);
      tap.weights.assign(1, 1.0f);
      continue;
    }
    // Near an edge part of the tent falls outside the source; without this division the border
    // pixels would come out darker.
    for (float& w : tap.weights) w = static_cast<float>(w / sum);
  }
  return taps;
}

}  // namespace

Picture3 ScalePicture(const Picture3& source, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  // An empty source gives an all-zero picture of the requested size; Taps would have no pixel to
  // point at.
  if (source.width <= 0 || source.height <= 0)
    return Picture3{width, height,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, 0)};
  if (width == source.width && height == source.height) return source;

  // Rows first, into floats, then columns.
  const std::vector<Tap> across = Taps(source.width, width);
  const std::vector<Tap> down = Taps(source.height, height);
  // New width by old height. Staying in float means values are rounded once, at the end, not after
  // each pass.
  std::vector<float> rows(static_cast<std::size_t>(width) * source.height * 3);
  for (int y = 0; y < source.height; ++y) {
    const std::uint8_t* in = &source.bytes[static_cast<std::size_t>(y) * source.width * 3];
    float* out = &rows[static_cast<std::size_t>(y) * width * 3];
    for (int x = 0; x < width; ++x) {
      const Tap& tap = across[static_cast<std::size_t>(x)];
      float c[3] = {0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* p = in + (tap.first + static_cast<int>(k)) * 3;
        for (int ch = 0; ch < 3; ++ch) c[ch] += tap.weights[k] * p[ch];
      }
      for (int ch = 0; ch < 3; ++ch) out[x * 3 + ch] = c[ch];
    }
  }
  Picture3 result{width, height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    const Tap& tap = down[static_cast<std::size_t>(y)];
    std::uint8_t* out = &result.bytes[static_cast<std::size_t>(y) * width * 3];
    for (int x = 0; x < width * 3; ++x) {
      float c = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        c += tap.weights[k] *
             rows[static_cast<std::size_t>(tap.first + static_cast<int>(k)) * width * 3 + x];
      }
      out[x] = static_cast<std::uint8_t>(std::clamp(std::lround(c), 0L, 255L));
    }
  }
  return result;
}

int ScaleToDpi(int pixels96, int dpi) {
  if (pixels96 == 0) return 0;
  // Scaled as a positive length, because the + 48 below rounds correctly only above zero: -14 at
  // 120 DPI gives -18.
  if (pixels96 < 0) return -ScaleToDpi(-pixels96, dpi);  // a font's height in pixels
  // 48 is half the divisor: 14 at 120 DPI is 1680 + 48 = 1728, and 1728 / 96 = 18 (from 17.5).
  const long long scaled = (static_cast<long long>(pixels96) * dpi + 48) / 96;
  return std::max(1, static_cast<int>(scaled));
}

}  // namespace kez
