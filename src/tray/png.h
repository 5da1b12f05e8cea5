// The tray's pictures in memory, and their PNG form. The codec is the
// platform's: libpng on Linux, the Windows Imaging Component on Windows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tray {

// A non-premultiplied 8-bit RGBA colour.
struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA&) const = default;
};

// A non-premultiplied RGBA raster, origin at the top left, rows packed.
struct Raster {
  int Width = 0;
  int Height = 0;
  std::vector<RGBA> Pixels;
  RGBA& At(int x, int y) { return Pixels[static_cast<size_t>(y) * Width + x]; }
  const RGBA& At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

// Decodes PNG bytes of any colour type and depth into 8-bit RGBA. Bytes that
// are not a whole PNG give an error.
base::Result<Raster> DecodePNG(std::span<const uint8_t> png);
// Encodes the raster as an 8-bit RGBA PNG (the codec's default
// compression). An empty raster gives an error.
base::Result<std::string> EncodePNG(const Raster& r);

}  // namespace tray
