// The tray's three images, drawn at start from the embedded logo: the logo
// scaled down, with a ringed dot in the lower right corner for a warning
// (amber) or an error (red).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tray/png.h"
#include "tray/state.h"

namespace tray {

inline constexpr RGBA kMarkWarning{255, 184, 0, 255};
inline constexpr RGBA kMarkError{229, 28, 0, 255};
inline constexpr RGBA kRingColour{255, 255, 255, 255};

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

}  // namespace tray
