#include "tray/icon.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tray {
namespace {

Raster Solid(int w, int h, RGBA c) {
  return Raster{w, h, std::vector<RGBA>(static_cast<size_t>(w) * h, c)};
}

TEST(Blend, Coverage) {
  const RGBA red{229, 28, 0, 255};
  struct Case {
    RGBA Under;
    double K;
    RGBA Want;
  };
  const Case cases[] = {
      {{10, 20, 30, 0}, 1.0, red},  // k = 1: the top colour, opaque
      {{10, 20, 30, 77}, 1.0, red},
      {{0, 0, 0, 0}, 0.5, {229, 28, 0, 128}},  // over transparent: alpha 127.5 rounds up
      {{1, 2, 3, 4}, 0.0, {1, 2, 3, 4}},       // k = 0: unchanged
      {{0, 0, 255, 255}, 0.5, {115, 14, 128, 255}},
  };
  for (const auto& c : cases) {
    RGBA got = Blend(c.Under, red, c.K);
    EXPECT_EQ(got, c.Want) << "k=" << c.K << " got " << int(got.R) << "," << int(got.G) << ","
                           << int(got.B) << "," << int(got.A);
  }
}

TEST(Shrink, BoxFilter) {
  // 2 x 2 to 1: an opaque white, an opaque black and two transparent
  // pixels average in premultiplied form: grey at half alpha... of the two
  // opaque ones only.
  Raster src{2, 2, {{255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 0}, {9, 9, 9, 0}}};
  Raster got = Shrink(src, 1);
  ASSERT_EQ(got.Pixels.size(), 1u);
  EXPECT_EQ(got.At(0, 0), (RGBA{127, 127, 127, 127}));

  // A half-transparent red keeps its colour but for the integer division of
  // the premultiplied sums (the alpha does not darken it).
  Raster half = Solid(4, 4, {200, 0, 0, 128});
  EXPECT_EQ(Shrink(half, 2).At(1, 1), (RGBA{199, 0, 0, 128}));

  // Above the source size, boxes without a source pixel stay transparent.
  Raster big = Shrink(Solid(2, 2, {255, 255, 255, 255}), 3);
  int transparent = 0;
  for (const auto& p : big.Pixels) transparent += p == RGBA{};
  EXPECT_EQ(transparent, 5);  // column 0 and row 0 have empty boxes
  EXPECT_EQ(big.At(0, 0), RGBA{});
  EXPECT_EQ(big.At(1, 1), (RGBA{255, 255, 255, 255}));
  EXPECT_EQ(big.At(2, 2), (RGBA{255, 255, 255, 255}));
}

// Where the dot's fill and ring fall, from the geometry alone.
struct Geometry {
  double Ring, Radius, C;
};
Geometry GeometryFor(int s) {
  double ring = std::max(1, s / 16);
  double radius = 0.27 * s;
  return {ring, radius, s - radius - ring / 2};
}

TEST(Mark, RingRadiusAndCentre) {
  struct Case {
    int S;
    double Ring, Radius, C;
  };
  for (const Case& want : {Case{16, 1, 4.32, 11.18}, Case{32, 2, 8.64, 22.36}}) {
    Geometry g = GeometryFor(want.S);
    EXPECT_DOUBLE_EQ(g.Ring, want.Ring);
    EXPECT_NEAR(g.Radius, want.Radius, 1e-9);
    EXPECT_NEAR(g.C, want.C, 1e-9);

    Raster r = Solid(want.S, want.S, {0, 0, 255, 255});
    Mark(r, kMarkError);
    const int ci = static_cast<int>(want.C);
    // The centre pixel is all fill.
    EXPECT_EQ(r.At(ci, ci), kMarkError) << want.S;
    // A pixel one ring-width outside the fill along the row, fully inside
    // the ring band, is white.
    int ring_x = static_cast<int>(want.C - want.Radius - want.Ring / 2);
    if (want.S == 32) {
      EXPECT_EQ(r.At(ring_x, ci), (RGBA{255, 255, 255, 255}));
    }
    // The top left corner is left alone.
    EXPECT_EQ(r.At(0, 0), (RGBA{0, 0, 255, 255}));
    // The dot reaches the right and bottom edges (cut off there).
    EXPECT_NE(r.At(want.S - 1, ci), (RGBA{0, 0, 255, 255}));
    EXPECT_NE(r.At(ci, want.S - 1), (RGBA{0, 0, 255, 255}));
  }
}

TEST(Mark, HalfCoveredEdgePixelIsBlended) {
  // Find a pixel of the 32 px dot whose 16 samples are split 8 fill / 8
  // ring-or-outside, and check it against the blend of its counts.
  const int s = 32;
  Geometry g = GeometryFor(s);
  const RGBA under{0, 0, 255, 255};
  bool found = false;
  for (int y = 0; y < s && !found; ++y) {
    for (int x = 0; x < s && !found; ++x) {
      int fill = 0, ring = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          double d = std::hypot(x + (i + 0.5) / 4 - g.C, y + (j + 0.5) / 4 - g.C);
          if (d <= g.Radius) {
            ++fill;
          } else if (d <= g.Radius + g.Ring) {
            ++ring;
          }
        }
      }
      if (fill != 8) continue;
      found = true;
      Raster r = Solid(s, s, under);
      Mark(r, kMarkWarning);
      RGBA want = Blend(Blend(under, kRingColour, ring / 16.0), kMarkWarning, 0.5);
      EXPECT_EQ(r.At(x, y), want);
      EXPECT_NE(r.At(x, y), kMarkWarning);  // not a hard edge
      EXPECT_EQ(r.At(x, y).A, 255);
    }
  }
  EXPECT_TRUE(found);
}

TEST(IconPNG, ImagesFromTheLogo) {
  auto logo = DecodePNG(LogoPNG());
  ASSERT_TRUE(logo) << logo.error().Message();
  EXPECT_EQ(logo->Width, 512);
  EXPECT_EQ(logo->Height, 512);

  for (int size : {16, 22, 32}) {
    auto ok = IconPNG(kLevelOk, size);
    ASSERT_TRUE(ok);
    auto img = DecodePNG(std::span(reinterpret_cast<const uint8_t*>(ok->data()), ok->size()));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->Width, size);
    // Rounded corners: transparent at the very corner, the blue tile at the
    // middle of each edge.
    for (auto [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) {
      EXPECT_LT(img->At(x, y).A, 255) << size << " corner " << x << "," << y;
    }
    EXPECT_EQ(img->At(0, 0).A, 0) << size;
    EXPECT_EQ(img->At(0, size / 2), (RGBA{0x2B, 0x4B, 0xFF, 255})) << size;

    for (auto [level, colour] :
         {std::pair{kLevelWarning, kMarkWarning}, {kLevelError, kMarkError}}) {
      auto png = IconPNG(level, size);
      ASSERT_TRUE(png);
      auto marked =
          DecodePNG(std::span(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
      ASSERT_TRUE(marked);
      int c = static_cast<int>(GeometryFor(size).C);
      EXPECT_EQ(marked->At(c, c), colour) << size;
      // Away from the dot the image is the OK one.
      EXPECT_EQ(marked->At(2, 2), img->At(2, 2));
      // The dot stops short of the corner, which stays as the tile's
      // rounded corner left it.
      EXPECT_EQ(marked->At(size - 1, size - 1), img->At(size - 1, size - 1));
    }
  }

  auto big = IconPNG(kLevelOk, 600);
  ASSERT_TRUE(big);
  auto bimg = DecodePNG(std::span(reinterpret_cast<const uint8_t*>(big->data()), big->size()));
  ASSERT_TRUE(bimg);
  // 600 / 512: some columns get an empty box; such a column is transparent
  // even in the middle of the tile.
  const double sy = 512.0 / 600;
  int y = 300;
  while (std::trunc((y + 1) * sy) == std::trunc(y * sy)) ++y;  // a row with source pixels
  int empty_columns = 0;
  for (int x = 0; x < 600; ++x) empty_columns += bimg->At(x, y) == RGBA{};
  EXPECT_EQ(empty_columns, 600 - 512);
}

TEST(DecodePNG, RejectsWhatIsNotAPNG) {
  const uint8_t junk[] = {1, 2, 3, 4, 5};
  auto r = DecodePNG(junk);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("cannot decode"), std::string::npos);
}

}  // namespace
}  // namespace tray
