// An image a page made, as 8-bit RGBA pixels: the icon of a menu item or a tray icon.
#pragma once

#include "desktop/window_resources.h"
#include "platform/png_image.h"

namespace zorvik::desktop {

// An icon is at most this large, whether given as pixels or as a PNG file.
inline constexpr unsigned kIconMaxSide = 1024;
inline constexpr std::size_t kIconMaxFileBytes = 8u << 20;

class ImageResource final : public WindowResource {
 public:
  explicit ImageResource(platform::RgbaImage image) : image_(std::move(image)) {}
  std::string_view kind_words() const override { return "an image"; }
  const platform::RgbaImage& image() const { return image_; }

 private:
  platform::RgbaImage image_;
};

}  // namespace zorvik::desktop
