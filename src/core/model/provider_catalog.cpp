#include "core/model/provider_catalog.h"

#include "base/unicode.h"

namespace zorvik::provider_catalog {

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
    o["metadata_fallback"] = oa->metadata_fallback ? *oa->metadata_fallback : OrderedJson(nullptr);
    o["preregistered_client"] =
        oa->preregistered_client ? client_json(*oa->preregistered_client) : OrderedJson(nullptr);
  } else {
    o["kind"] = "custom";
    o["instructions"] = std::get<CustomAuth>(auth).instructions;
  }
  return o;
}

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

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

}  // namespace zorvik::provider_catalog
