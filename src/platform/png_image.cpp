#include "platform/png_image.h"

#include <png.h>

#include "platform/on_demand_library.h"

namespace zorvik::platform {

namespace {

struct Libpng {
#define ZORVIK_PNG_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(on_demand_function(ZORVIK_LIBPNG_SONAME, #name))
  ZORVIK_PNG_FUNCTION(png_image_write_to_memory);
  ZORVIK_PNG_FUNCTION(png_image_free);
#undef ZORVIK_PNG_FUNCTION
};

const Libpng& libpng() {
  static const Libpng table;
  return table;
}

}  // namespace

std::expected<std::string, std::string> encode_png(const RgbImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3)
    return std::unexpected("the image has no pixels, or not as many as its size says");
  png_image description{};
  description.version = PNG_IMAGE_VERSION;
  description.width = image.width;
  description.height = image.height;
  description.format = PNG_FORMAT_RGB;
  // Speed before the last bytes of compression: a screen is written while the user waits.
  description.flags = PNG_IMAGE_FLAG_FAST;
  const Libpng& png = libpng();
  png_alloc_size_t size = 0;
  if (png.png_image_write_to_memory(&description, nullptr, &size, 0, image.rgb.data(), 0, nullptr) == 0) {
    std::string reason = description.message;
    png.png_image_free(&description);
    return std::unexpected("PNG encoding failed: " + reason);
  }
  std::string bytes(size, '\0');
  if (png.png_image_write_to_memory(&description, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr) == 0) {
    std::string reason = description.message;
    png.png_image_free(&description);
    return std::unexpected("PNG encoding failed: " + reason);
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace zorvik::platform
