// An OAuth authorization server's metadata record and its one JSON form, shared by the MCP
// client's discovery and the provider catalogue's OAuth entries (their fallback metadata).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvik::model {

struct OAuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::vector<std::string>> scopes_supported;
  std::optional<std::vector<std::string>> response_types_supported;
  std::optional<std::vector<std::string>> grant_types_supported;
  std::optional<std::vector<std::string>> code_challenge_methods_supported;
  bool operator==(const OAuthServerMetadata&) const = default;
};

// All eight keys in declaration order, an absent one as null.
OrderedJson oauth_server_metadata_json(const OAuthServerMetadata& metadata);
std::string serialize_oauth_server_metadata(const OAuthServerMetadata& metadata);

}  // namespace zorvik::model
