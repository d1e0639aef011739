// Where the model proxy's endpoints are: a path under the configured https base address. Used
// by the model clients, which send nothing while the proxy is not configured.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/model/model_client.h"

namespace zorvik::model {

// `path` ("/responses", "/chat/completions") after the configured base address without its
// trailing slashes. A "parse" error when no address is configured or it is not a plain https
// address (no query, no fragment).
std::expected<std::string, ModelError> model_proxy_url(std::string_view path);

}  // namespace zorvik::model
