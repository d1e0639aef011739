// Image intent of a prompt, the image action it asks for, the image authorization scope marker
// and the attachment check. Used by retrieval, context assembly, jobs, the context report, the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model_client.h"

namespace zorvik::context {

inline constexpr std::string_view kImageActionCreate = "image.create";
inline constexpr std::string_view kImageActionEdit = "image.edit";
inline constexpr std::string_view kImageActionRemix = "image.remix";

// Separates the scope prompt from the rendered text inside the bytes a context hash covers.
// Sealing a context and claiming a grant must use this same text.
inline constexpr std::string_view kImageAuthorizationScopeMarker = "\n[Zorvik Studio image authorization scope]\n";

inline constexpr std::uint64_t kImageAttachmentBound = 4194304;

// True when some word of the prompt is a creation verb and some word an image noun.
bool has_image_intent(std::string_view prompt);

// None without image intent; else "image.remix", "image.edit" or "image.create", in that
// order of precedence.
std::optional<std::string_view> classify_image_intent(std::string_view prompt);
// The same from the letter-and-digit runs of the fully lower-cased prompt and that text.
std::optional<std::string_view> image_action_of(const std::vector<std::string>& words, std::string_view lowered);

// A PNG of at most the bound, as a model input image; otherwise a "parse" error.
Result<model::ModelInputImage> check_image_attachment(std::span<const std::uint8_t> bytes);

}  // namespace zorvik::context
