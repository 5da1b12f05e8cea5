// The tray's three images, drawn at start from the embedded logo: the logo
// scaled down, with a ringed dot in the lower right corner for a warning
// (amber) or an error (red).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tray/state.h"

namespace tray {

// A non-premultiplied 8-bit RGBA colour.
struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA&) const = default;
};

inline constexpr RGBA kMarkWarning{255, 184, 0, 255};
inline constexpr RGBA kMarkError{229, 28, 0, 255};
inline constexpr RGBA kRingColour{255, 255, 255, 255};

// A non-premultiplied RGBA raster, origin at the top left, rows packed.
struct Raster {
  int Width = 0;
  int Height = 0;
  std::vector<RGBA> Pixels;
  RGBA& At(int x, int y) { return Pixels[static_cast<size_t>(y) * Width + x]; }
  const RGBA& At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

// The embedded base picture: a 512 x 512 RGBA PNG of the logo.
std::span<const uint8_t> LogoPNG();

// The PNG image of a level at `size` x `size` pixels.
base::Result<std::string> IconPNG(Level level, int size);

// The picture scaled to n x n with a box filter over whole source pixels,
// summed as premultiplied 16-bit values. Pixels whose box holds no source
// pixel (n above the source size) stay transparent.
Raster Shrink(const Raster& src, int n);

// Draws the ringed dot of `colour` into a square raster in place, each pixel
// covered by 16 samples.
void Mark(Raster& r, RGBA colour);

// `top` (taken as opaque) over `under` at coverage k in [0, 1].
RGBA Blend(RGBA under, RGBA top, double k);

// PNG decoding and encoding (libpng).
base::Result<Raster> DecodePNG(std::span<const uint8_t> png);
base::Result<std::string> EncodePNG(const Raster& r);

}  // namespace tray
