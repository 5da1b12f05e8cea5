// PNG through libpng's simplified API.
#include <png.h>

#include <cstring>

#include "tray/png.h"

namespace tray {

base::Result<Raster> DecodePNG(std::span<const uint8_t> png) {
  png_image img;
  // The simplified API needs a zeroed png_image with its version set before the header read.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    return base::Failf("cannot decode the icon picture: {}", img.message);
  }
  // Set after the header read, the format makes libpng convert any colour type and depth to 8-bit
  // RGBA.
  img.format = PNG_FORMAT_RGBA;
  Raster r{static_cast<int>(img.width), static_cast<int>(img.height),
           std::vector<RGBA>(static_cast<size_t>(img.width) * img.height)};
  // A stride of 0 means packed rows, matching the Raster layout.
  if (!png_image_finish_read(&img, nullptr, r.Pixels.data(), 0, nullptr)) {
    // The message is copied out before the image is freed.
    std::string msg = img.message;
    png_image_free(&img);
    return base::Failf("cannot decode the icon picture: {}", msg);
  }
  return r;
}

base::Result<std::string> EncodePNG(const Raster& r) {
  if (r.Width <= 0 || r.Height <= 0) return base::Failf("cannot encode the icon: it is empty");
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(r.Width);
  img.height = static_cast<png_uint_32>(r.Height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A first pass sizes the encoded PNG; the write then fills a buffer of that size, trimmed to the
  // bytes written.
  if (!png_image_write_get_memory_size(img, size, 0, r.Pixels.data(), 0, nullptr)) {
    return base::Failf("cannot encode the icon: {}", img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, r.Pixels.data(), 0, nullptr)) {
    return base::Failf("cannot encode the icon: {}", img.message);
  }
  out.resize(size);
  return out;
}

}  // namespace tray
