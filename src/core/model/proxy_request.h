// What the model clients send to the model proxy: endpoint addresses under the configured https
// base (nothing is sent while it is not configured) and the Responses request body. Used by the model clients.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/model/model_client.h"

namespace zorvik::model {

// `path` ("/responses", "/chat/completions") after the configured base address without its
// trailing slashes. A "parse" error when no address is configured or it is not a plain https
// address (no query, no fragment).
Result<std::string> model_proxy_url(std::string_view path);

// The Responses body of one attempt, members in byte order: the JSON-object text format, no
// storage, the system text (which already carries its JSON sentence) and the user content.
Json responses_request_body(std::string_view model, ReasoningEffort effort, std::uint32_t cap,
                            std::string_view instruction, Json user_content);

}  // namespace zorvik::model
