#include "core/context/image_intent.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/context/instructions/matching.h"

namespace zorvik::context {

namespace {

constexpr std::array<std::string_view, 7> kCreationVerbs{"create", "generate", "draw",   "make",
                                                         "edit",   "remix",    "upscale"};
constexpr std::array<std::string_view, 7> kImageNouns{"image", "picture", "photo",    "logo",
                                                      "icon",  "mockup",  "thumbnail"};
constexpr std::array<std::string_view, 3> kRemixWords{"remix", "blend", "combine"};
constexpr std::array<std::string_view, 6> kEditWords{"edit", "editing", "modify", "change", "retouch", "upscale"};
constexpr std::array<std::string_view, 2> kBackgroundPhrases{"remove background", "remove the background"};

constexpr std::array<std::uint8_t, 8> kPngSignature{137, 80, 78, 71, 13, 10, 26, 10};

template <std::size_t N>
bool any_word_in(const std::vector<std::string>& words, const std::array<std::string_view, N>& list) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return std::find(list.begin(), list.end(), w) != list.end(); });
}

}  // namespace

std::optional<std::string_view> image_action_of(const std::vector<std::string>& words, std::string_view lowered) {
  if (!any_word_in(words, kCreationVerbs) || !any_word_in(words, kImageNouns)) return std::nullopt;
  if (any_word_in(words, kRemixWords)) return kImageActionRemix;
  if (any_word_in(words, kEditWords)) return kImageActionEdit;
  for (std::string_view phrase : kBackgroundPhrases) {
    if (lowered.find(phrase) != std::string_view::npos) return kImageActionEdit;
  }
  return kImageActionCreate;
}

std::optional<std::string_view> classify_image_intent(std::string_view prompt) {
  const std::string lowered = unicode::to_lower_full(prompt);
  std::vector<std::string> words;
  for (std::string_view word : letter_digit_runs(lowered)) words.emplace_back(word);
  return image_action_of(words, lowered);
}

bool has_image_intent(std::string_view prompt) { return classify_image_intent(prompt).has_value(); }

Result<model::ModelInputImage> check_image_attachment(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kImageAttachmentBound) {
    return std::unexpected(model::model_error_parse("image attachment is " + std::to_string(bytes.size()) +
                                                    " bytes; the bound is " + std::to_string(kImageAttachmentBound)));
  }
  if (bytes.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    return std::unexpected(model::model_error_parse_text("image attachment is not a PNG"));
  }
  return model::ModelInputImage{.data_base64 = base64::encode(bytes, base64::Form::standard),
                                .sha256 = hex_lower(sha256(bytes)),
                                .media_type = "image/png",
                                .byte_len = bytes.size()};
}

}  // namespace zorvik::context
