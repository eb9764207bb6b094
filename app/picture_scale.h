// The window's pictures at another scale. The artwork is drawn for 96 DPI;
// at 120, 144 or 192 DPI the buttons' bitmaps are resampled to the size the
// scale asks for, with a filter that averages what it shrinks and
// interpolates what it grows (no blocky doubled pixels, no dropped rows).
#pragma once

#include <cstdint>
#include <vector>

namespace kez {

// Pixels of three 8-bit channels, rows top-down, no padding between rows.
// The channels' order is the caller's; the filter treats them alike.
struct Picture3 {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;  // width * height * 3
};

// `source` resampled to width x height (each at least 1). The same size
// gives the same pixels.
Picture3 ScalePicture(const Picture3& source, int width, int height);

// A length in pixels at 96 DPI, at `dpi`, rounded half away from zero (and
// never shrunk to 0 from a length that was not 0). Negative lengths (a font's
// character height) scale alike.
int ScaleToDpi(int pixels96, int dpi);

}  // namespace kez
