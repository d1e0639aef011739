// The image command's one-time context grant: the grant file of the request's context hash,
// claimed under an exclusive marker, read, deleted and checked against the action
// "image.<operation>" and the current second. Used by the image command.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "core/images/image_request.h"

namespace zorvik::images {

// A marker older than this (in whole seconds) was left by a claim that never finished.
inline constexpr std::int64_t kStaleClaimSeconds = 300;

// Nothing, or "approval_required" with "image generation requires the active Quillmere context
// authorization hash" (no hash: nothing is read from disk), "invalid context hash", "context
// grant I/O failed: ..." or "context grant is missing, expired, already used, or does not
// authorize image.<operation>". A grant is used up by any claim that got as far as deleting it.
Result<void> authorize_image_context(const ImageRequest& request);

}  // namespace zorvik::images
