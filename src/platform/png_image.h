// PNG files through libpng, opened on first use (a run that never reads or writes one maps
// nothing of it): 8-bit RGB or RGBA pixels written, and icons read as 8-bit RGBA within bounds
// checked as soon as the header is read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::platform {

// Rows from the top, three bytes (red, green, blue) for each pixel.
struct RgbImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgb;
};

// Rows from the top, four bytes (red, green, blue, alpha) for each pixel.
struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;
};

// The PNG file's bytes; the library's reason when it refuses.
std::expected<std::string, std::string> encode_png(const RgbImage& image);
std::expected<std::string, std::string> encode_png(const RgbaImage& image);

// What a decode accepts: the file's size, and each side in pixels. A file beyond either is
// refused before any pixel memory is taken.
struct PngLimits {
  std::size_t max_bytes = 8u << 20;
  unsigned max_side = 1024;
};

// Decodes any PNG (palette, grey, 16-bit, interlaced, with or without transparency) to 8-bit
// RGBA; the reason when the bytes are not a PNG, are cut short, or exceed the limits.
std::expected<RgbaImage, std::string> decode_png_rgba(std::string_view bytes, PngLimits limits = {});

}  // namespace zorvik::platform
