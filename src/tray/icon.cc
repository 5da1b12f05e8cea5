/*
 * Draws the tray icons: IconPNG decodes the embedded logo, shrinks it with Shrink and, for warning
 * or error, paints a ringed dot with Mark before encoding. Mark weights Blend by each pixel's
 * share of 16 samples.
 */
#include "tray/icon.h"

#include <cmath>

namespace tray {

Raster Shrink(const Raster& src, int n) {
  Raster out{n, n, std::vector<RGBA>(static_cast<size_t>(n) * n)};
  if (n <= 0) return out;
  const double sx = static_cast<double>(src.Width) / n;
  const double sy = static_cast<double>(src.Height) / n;
  for (int y = 0; y < n; ++y) {
    // Truncated box edges leave some boxes empty when n exceeds the source: shrinking 2 to 3 gives
    // column 0 the span 0 to 0.
    const int y0 = static_cast<int>(std::trunc(y * sy));
    const int y1 = static_cast<int>(std::trunc((y + 1) * sy));
    for (int x = 0; x < n; ++x) {
      const int x0 = static_cast<int>(std::trunc(x * sx));
      const int x1 = static_cast<int>(std::trunc((x + 1) * sx));
      uint64_t r = 0, g = 0, b = 0, a = 0, m = 0;
      for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) {
          const RGBA& p = src.At(xx, yy);
          // Alpha is widened to 16 bits (255 becomes 65535), and each colour is premultiplied by
          // it.
          const uint64_t a16 = p.A * 257u;
          r += p.R * 257u * a16 / 65535;
          g += p.G * 257u * a16 / 65535;
          b += p.B * 257u * a16 / 65535;
          a += a16;
          ++m;
        }
      }
      if (m == 0 || a == 0) continue;
      // Dividing by the alpha sum undoes the premultiplication: red 200 at alpha 128 gives 25800
      // against 32896 per pixel, so 199.
      out.At(x, y) = RGBA{static_cast<uint8_t>(r * 255 / a), static_cast<uint8_t>(g * 255 / a),
                          static_cast<uint8_t>(b * 255 / a), static_cast<uint8_t>((a / m) >> 8)};
    }
  }
  return out;
}

RGBA Blend(RGBA under, RGBA top, double k) {
  if (k <= 0) return under;
  const double ua = under.A / 255.0;
  const double a = (1 - k) * ua + k;
  if (a == 0) return RGBA{};
  auto channel = [&](uint8_t t, uint8_t u) {
    // Top is opaque at weight k, and under keeps its alpha times 1 - k; over opaque blue at k 0.5,
    // red 229 becomes 114.5, rounded to 115.
    return static_cast<uint8_t>(std::round((t * k + u * ua * (1 - k)) / a));
  };
  return RGBA{channel(top.R, under.R), channel(top.G, under.G), channel(top.B, under.B),
              static_cast<uint8_t>(std::round(a * 255))};
}

void Mark(Raster& r, RGBA colour) {
  const int s = r.Width;
  const double ring = std::max(1, s / 16);
  const double radius = 0.27 * s;
  // The ring's outer edge lands half a ring past the right and bottom edges; 16 px gives ring 1,
  // radius 4.32 and centre 11.18.
  const double c = s - radius - ring / 2;
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      int fill = 0, edge = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          const double d = std::hypot(x + (i + 0.5) / 4 - c, y + (j + 0.5) / 4 - c);
          if (d <= radius) {
            ++fill;
          } else if (d <= radius + ring) {
            ++edge;
          }
        }
      }
      if (fill == 0 && edge == 0) continue;
      RGBA p = r.At(x, y);
      p = Blend(p, kRingColour, edge / 16.0);
      p = Blend(p, colour, fill / 16.0);
      r.At(x, y) = p;
    }
  }
}

base::Result<std::string> IconPNG(Level level, int size) {
  auto base = DecodePNG(LogoPNG());
  if (!base) return base::Fail(base.error());
  Raster r = Shrink(*base, size);
  if (level == kLevelWarning) Mark(r, kMarkWarning);
  if (level == kLevelError) Mark(r, kMarkError);
  return EncodePNG(r);
}

}  // namespace tray
