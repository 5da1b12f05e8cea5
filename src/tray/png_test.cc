#include "tray/png.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every channel distinct and alpha at its edges and in between: a codec
// that premultiplies, drops alpha or swaps red and blue changes a pixel.
TEST(PNG, RoundTripKeepsEveryPixelExactly) {
  Raster r{3, 2, {}};
  r.Pixels = {{255, 0, 0, 255}, {0, 0, 255, 255}, {10, 200, 30, 128},
              {250, 5, 99, 1},  {77, 88, 99, 0},  {255, 184, 0, 200}};
  auto png = EncodePNG(r);
  ASSERT_TRUE(png) << png.error().Message();
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto back = DecodePNG(Bytes(*png));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Width, 3);
  EXPECT_EQ(back->Height, 2);
  // A fully transparent pixel may come back with any colour.
  back->At(1, 1) = r.At(1, 1);
  EXPECT_EQ(back->Pixels, r.Pixels);
}

TEST(PNG, CutBytesAndEmptyRastersAreErrors) {
  Raster r{4, 4, std::vector<RGBA>(16, RGBA{1, 2, 3, 255})};
  auto png = EncodePNG(r);
  ASSERT_TRUE(png);
  EXPECT_FALSE(DecodePNG(Bytes(png->substr(0, png->size() / 2))));
  EXPECT_FALSE(EncodePNG(Raster{}));
}

}  // namespace
}  // namespace tray
