// PNG files of 8-bit RGB pixels through libpng, opened on first use (a run that never writes
// one maps nothing of it).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zorvik::platform {

// Rows from the top, three bytes (red, green, blue) for each pixel.
struct RgbImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgb;
};

// The PNG file's bytes; the library's reason when it refuses.
std::expected<std::string, std::string> encode_png(const RgbImage& image);

}  // namespace zorvik::platform
