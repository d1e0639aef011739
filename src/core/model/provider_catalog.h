// The records of the built-in provider catalogue (shortcuts for connecting well-known MCP
// servers) and the rule that matches a user's text against an entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace zorvik::provider_catalog {

struct PreregisteredClient {
  std::string clientId;
  std::optional<std::string> clientSecret;
  std::optional<std::string> registrationAccessToken;
};

struct ApiKeyAuth {
  std::string key_generation_url;
  std::string guidance;
  std::vector<std::string> clipboard_prefix_hints;
};

struct OAuthAuth {
  std::vector<std::string> scopes;
  // The authorization server's metadata to use when discovery fails, as its JSON object.
  std::optional<OrderedJson> metadata_fallback;
  std::optional<PreregisteredClient> preregistered_client;
};

struct CustomAuth {
  std::string instructions;
};

using ProviderAuth = std::variant<ApiKeyAuth, OAuthAuth, CustomAuth>;

struct ProviderCatalogEntry {
  std::string key;
  std::string label;
  std::string blurb;
  std::string mcp_server_url;
  ProviderAuth auth;
  std::optional<std::string> docs_url;
};

OrderedJson provider_catalog_entry_json(const ProviderCatalogEntry& entry);
// Appends the entry's compact JSON form.
void provider_catalog_entry_to_json(const ProviderCatalogEntry& entry, std::string& out);

// `lowered_text` is the user's text, already lower-cased: the entry matches when the text
// contains its key, its lower-cased label, or any white-space-separated word of its blurb.
bool provider_entry_matches(std::string_view lowered_text, const ProviderCatalogEntry& entry);

}  // namespace zorvik::provider_catalog
