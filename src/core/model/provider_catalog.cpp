#include "core/model/provider_catalog.h"

#include "base/unicode.h"
#include "core/foundation/service_config.h"

namespace zorvik::model {

namespace {

OrderedJson client_json(const PreregisteredClient& c) {
  OrderedJson o = OrderedJson::object();
  o["clientId"] = c.clientId;
  o["clientSecret"] = json_or_null(c.clientSecret);
  o["registrationAccessToken"] = json_or_null(c.registrationAccessToken);
  return o;
}

OrderedJson auth_json(const ProviderAuth& auth) {
  OrderedJson o = OrderedJson::object();
  if (const auto* a = std::get_if<ApiKeyAuth>(&auth)) {
    o["kind"] = "api_key";
    o["key_generation_url"] = a->key_generation_url;
    o["guidance"] = a->guidance;
    o["clipboard_prefix_hints"] = a->clipboard_prefix_hints;
  } else if (const auto* oa = std::get_if<OAuthAuth>(&auth)) {
    o["kind"] = "oauth";
    o["scopes"] = oa->scopes;
    o["metadata_fallback"] =
        oa->metadata_fallback ? oauth_server_metadata_json(*oa->metadata_fallback) : OrderedJson(nullptr);
    o["preregistered_client"] =
        oa->preregistered_client ? client_json(*oa->preregistered_client) : OrderedJson(nullptr);
  } else {
    o["kind"] = "custom";
    o["instructions"] = std::get<CustomAuth>(auth).instructions;
  }
  return o;
}

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

}  // namespace

OrderedJson provider_catalog_entry_json(const ProviderCatalogEntry& e) {
  OrderedJson o = OrderedJson::object();
  o["key"] = e.key;
  o["label"] = e.label;
  o["blurb"] = e.blurb;
  o["mcp_server_url"] = e.mcp_server_url;
  o["auth"] = auth_json(e.auth);
  o["docs_url"] = json_or_null(e.docs_url);
  return o;
}

void provider_catalog_entry_to_json(const ProviderCatalogEntry& entry, std::string& out) {
  out += json_text(provider_catalog_entry_json(entry));
}

bool provider_entry_matches(std::string_view lowered_text, const ProviderCatalogEntry& entry) {
  if (contains(lowered_text, entry.key)) return true;
  if (contains(lowered_text, unicode::to_lower_full(entry.label))) return true;
  const std::string blurb = unicode::to_lower_full(entry.blurb);
  for (std::string_view word : unicode::split_white_space(blurb)) {
    if (contains(lowered_text, word)) return true;
  }
  return false;
}

namespace {

OAuthAuth oauth(std::vector<std::string> scopes) { return OAuthAuth{std::move(scopes), std::nullopt, std::nullopt}; }

}  // namespace

std::vector<ProviderCatalogEntry> provider_catalog_entries() {
  const auto domain = foundation::product_domain();
  auto maker = [&](std::string_view host_prefix, std::string_view path) {
    return domain ? "https://" + std::string(host_prefix) + *domain + std::string(path) : std::string();
  };
  auto maker_docs = [&](std::string_view host_prefix) -> std::optional<std::string> {
    if (!domain) return std::nullopt;
    return "https://" + std::string(host_prefix) + *domain + "/docs/mcp";
  };
  const std::string openai_prefix(kOpenAiKeyPrefix);
  const std::string anthropic_prefix(kAnthropicKeyPrefix);
  std::vector<ProviderCatalogEntry> entries;
  entries.reserve(9);
  entries.push_back({"zorvik", "Zorvik AI", "Voice + chat agent platform you deploy to your customers",
                     maker("mcp.", "/v1"), oauth({"read_agents", "write_agents"}), maker_docs("")});
  entries.push_back({"quillmere", "Quillmere", "BI + agentic analytics over your warehouses",
                     maker("quillmere-mcp.", "/v1"), oauth({"read_catalog", "query", "write_dashboards"}),
                     maker_docs("quillmere.")});
  entries.push_back({"notion", "Notion", "Pages, databases, comments in your workspace", "https://mcp.notion.com",
                     oauth({}), "https://developers.notion.com/docs/mcp"});
  entries.push_back({"linear", "Linear", "Issues, projects, cycles, comments", "https://mcp.linear.app/sse",
                     oauth({"read", "write"}), "https://linear.app/developers/mcp"});
  entries.push_back({"github", "GitHub", "Repos, PRs, issues, actions, releases", "https://api.githubcopilot.com/mcp",
                     oauth({"repo", "read:org"}), "https://github.com/github/github-mcp-server"});
  entries.push_back({"slack", "Slack", "Channels, DMs, files, search", "https://mcp.slack.com",
                     oauth({"channels:read", "chat:write", "search:read"}), "https://api.slack.com/apis/mcp"});
  entries.push_back({"stripe", "Stripe", "Customers, payments, subscriptions, invoices", "https://mcp.stripe.com",
                     oauth({}), "https://docs.stripe.com/mcp"});
  entries.push_back(
      {"openai", "OpenAI (BYO)", "Model calls with your own OpenAI account (bypass our metered proxy)",
       "https://api.openai.com",
       ApiKeyAuth{"https://platform.openai.com/api-keys",
                  "Press \"Create new secret key\" on the page that just opened, copy the key (it starts with " +
                      openai_prefix +
                      ") and paste it back here in the chat. It goes straight into the system keyring without "
                      "touching the clipboard log.",
                  {openai_prefix}},
       "https://platform.openai.com/docs/api-reference"});
  entries.push_back({"anthropic", "Anthropic (BYO)", "Claude calls with your own Anthropic account",
                     "https://api.anthropic.com",
                     ApiKeyAuth{"https://console.anthropic.com/settings/keys",
                                "Press \"Create Key\" on the page that just opened, copy the key (it starts with " +
                                    anthropic_prefix + ") and paste it back here in the chat.",
                                {anthropic_prefix}},
                     "https://docs.anthropic.com"});
  return entries;
}

std::optional<ProviderCatalogEntry> provider_catalog_find(std::string_view key) {
  const std::string lowered = unicode::to_lower_full(key);
  for (auto& entry : provider_catalog_entries()) {
    if (entry.key == lowered) return std::move(entry);
  }
  return std::nullopt;
}

std::vector<std::string> provider_catalog_match(std::string_view text) {
  const std::string lowered = unicode::to_lower_full(text);
  std::vector<std::string> keys;
  for (const auto& entry : provider_catalog_entries()) {
    if (!provider_entry_matches(lowered, entry)) continue;
    if (keys.empty() || keys.back() != entry.key) keys.push_back(entry.key);
  }
  return keys;
}

}  // namespace zorvik::model
