// The images area's front-end command: `image_generate_cmd`, one image operation under the
// one-time context grant of its request. The command table joins these rows.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/command_call.h"
#include "core/images/image_request.h"

namespace zorvik::images {

// The request as the page sends it under "req": "operation" required, the other keys optional
// (null reads as absent), keys outside the record ignored; a value of the wrong type fails.
Result<ImageRequest> read_image_request(const Json& value);

// The result record, keys in order: ok, operation, path, creditsUsed, version, contentViolation,
// requestId.
OrderedJson write_image_result(const ImageResult& result);

foundation::CommandOutcome image_generate_cmd_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"image_generate_cmd", image_generate_cmd_body},
};

}  // namespace zorvik::images
