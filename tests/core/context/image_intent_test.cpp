// Image intent, the image action of a prompt, and the attachment check.
#include "core/context/image_intent.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"

namespace zorvik::context {
namespace {

TEST(ImageIntent, ClassifiesPromptsByWholeWords) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"Make me a logo", "image.create"},
      {"draw", std::nullopt},                // a verb without a noun
      {"a picture of a cat", std::nullopt},  // a noun without a verb
      {"Can you edit this photo?", "image.edit"},
      {"remix these images", std::nullopt},  // "images" is not a noun of the list
      {"create an image and remove the background", "image.edit"},
      {"blend two photos, then edit the picture", "image.remix"},
      {"upscale the thumbnail", "image.edit"},  // "upscale" is a verb and an edit word
      {"logo! make", "image.create"},           // punctuation separates words
      {"Generate an ICON", "image.create"},
      {"create a logotype", std::nullopt},  // words never match inside longer words
      {"make an e-mail image", "image.create"},
      {"MAKE A \u03a0ICTURE image", "image.create"},
      {"combine the mockup", std::nullopt},  // remix words are no creation verbs
      {"make a mockup, combine it", "image.remix"},
      {"create photo; remove background", "image.edit"},
  };
  for (const auto& [prompt, expected] : cases) {
    EXPECT_EQ(has_image_intent(prompt), expected.has_value()) << prompt;
    EXPECT_EQ(classify_image_intent(prompt), expected) << prompt;
  }
}

std::vector<std::uint8_t> png_of_size(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x42);
  const std::uint8_t signature[] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::copy(std::begin(signature), std::end(signature), bytes.begin());
  return bytes;
}

TEST(ImageIntent, AcceptsAPngUpToTheBoundInclusive) {
  const auto bytes = png_of_size(kImageAttachmentBound);
  auto image = check_image_attachment(bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->media_type, "image/png");
  EXPECT_EQ(image->byte_len, kImageAttachmentBound);
  EXPECT_EQ(image->sha256, hex_lower(sha256(bytes)));
  EXPECT_EQ(base64::decode(image->data_base64, base64::Form::standard).value(), bytes);

  const std::vector<std::uint8_t> just_signature = png_of_size(8);
  EXPECT_EQ(check_image_attachment(just_signature)->data_base64, "iVBORw0KGgo=");
}

TEST(ImageIntent, RefusesOversizeAndNonPngAttachments) {
  auto too_big = check_image_attachment(png_of_size(kImageAttachmentBound + 1));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), (Error{"parse", "image attachment is 4194305 bytes; the bound is 4194304", false}));

  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  const std::vector<std::uint8_t> short_png{137, 80, 78, 71, 13, 10, 26};
  for (const auto& bytes : {jpeg, short_png, std::vector<std::uint8_t>{}}) {
    auto refused = check_image_attachment(bytes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (Error{"parse", "image attachment is not a PNG", false}));
  }
}

}  // namespace
}  // namespace zorvik::context
