// The OAuth metadata of an MCP server's authorization server: the three well-known places it may
// be published at, each fetched over the pinned HTTPS road (public destinations only, bounded,
// ended by the emergency stop), the reader of the document and its JSON form. The command
// `oauth_discover` answers with it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/model/oauth_metadata.h"

namespace zorvik::mcp {

// The record and its JSON form are the model layer's, shared with the provider catalogue.
using model::oauth_server_metadata_json;
using model::OAuthServerMetadata;
using model::serialize_oauth_server_metadata;

// The document's metadata, or {"discovery_failed", why it is not usable}: "invalid JSON: ...;
// first 120: ...", "missing required 'issuer' field", ...
Result<OAuthServerMetadata> parse_oauth_server_metadata(std::string_view body);

// Scheme and authority: up to the first "/" after "://"; the whole text without "://".
std::string url_origin(std::string_view url);

// The URL without its trailing "/"s, then: base + "/.well-known/oauth-authorization-server",
// base + "/.well-known/openid-configuration", origin + "/.well-known/oauth-authorization-server".
std::array<std::string, 3> oauth_metadata_candidates(std::string_view server_url);

inline constexpr std::size_t kOAuthMetadataMaxBody = 1'048'576;

// Every failure is "discovery_failed": an unsafe URL with the outbound check's message (nothing is
// sent), else the last candidate's failure after each was tried in order.
Result<OAuthServerMetadata> discover_oauth_metadata(std::string_view server_url);

}  // namespace zorvik::mcp
