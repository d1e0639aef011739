// The built-in provider catalogue (shortcuts for connecting well-known MCP servers and the model
// providers of bring-your-own keys), its records, look-up and the rule that matches a user's
// text against an entry. Used by the catalogue commands and the command-line listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "core/model/oauth_metadata.h"

namespace zorvik::model {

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
  std::optional<OAuthServerMetadata> metadata_fallback;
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

// The published key prefixes of the two bring-your-own providers.
inline constexpr std::string_view kOpenAiKeyPrefix = "sk-";
inline constexpr std::string_view kOpenAiLegacyKeyPrefix = "sess-";
inline constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";

// The nine entries, built afresh on every call, in catalogue order. The maker's own two
// services live under the product domain of the configuration; without one their addresses
// are empty and they carry no documentation link.
std::vector<ProviderCatalogEntry> provider_catalog_entries();
// The entry whose key equals `key` lower-cased (full Unicode mapping), byte for byte.
std::optional<ProviderCatalogEntry> provider_catalog_find(std::string_view key);
// The keys of the entries that `text` mentions, in catalogue order.
std::vector<std::string> provider_catalog_match(std::string_view text);

}  // namespace zorvik::model
