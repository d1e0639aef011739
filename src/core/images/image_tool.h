// The executor of the assistant's three image tools, `image.create`, `image.edit` and
// `image.remix`: paths checked and expanded, the operation run to its end on the image worker,
// and the written file re-read for its content-addressed asset id. The broker checks the host pin
// before it calls here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"

namespace zorvik::images {

inline constexpr foundation::ToolThreadFamily kImageToolThread{
    .thread_name = "image-image.generate",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for image.generate: ",
    .died = "join temporary runtime for image.generate: ",
};

// "~" alone is the home folder and "~/rest" is rest in it (the home folder of
// foundation::home_dir; without one the text stays as it is); any other text is used unchanged.
// The result must be absolute (begin with "/"), else "bad_args": the caller's text quoted and
// " must be an absolute or ~-relative path".
Result<std::string> expand_image_path(std::string_view path);

// `operation` is "create", "edit" or "remix"; `arguments` the call's validated arguments object.
// Answers {assetId, path, operation, bytes, creditsUsed, requestId}. Every check of the output
// path, the names and the list runs before anything is read or sent; the file is never one that
// existed before.
Result<Json> execute_image_generate(std::string_view operation, const Json& arguments);

}  // namespace zorvik::images
