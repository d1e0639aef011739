/*
 * Finds the OAuth metadata for an MCP server and turns it into a checked record. The server's URL
 * must first pass the outbound check; it is then expanded into three candidate addresses, which
 * are fetched in turn until one gives a usable document. The parser alone decides what is usable,
 * so an error page simply fails to parse and the next candidate is tried. Nothing is kept between
 * calls, and only the text of the latest failure passes from one attempt to the next.
 */
#include "core/mcp/oauth_discovery.h"

#include <chrono>
#include <utility>

#include "base/unicode.h"
#include "core/foundation/outbound_lease.h"
#include "core/mcp/registry.h"
#include "core/web/outbound_url.h"
#include "core/web/pinned_exchange.h"

namespace zorvik::mcp {

namespace {

constexpr std::chrono::seconds kCandidateTimeLimit{10};
constexpr std::string_view kDiscoveryFailed = "discovery_failed";

// An absent or non-array member gives nullopt, while an empty array gives an empty list, so "not
// stated" and "none" stay apart. Elements that are not strings are dropped: ["a", 5] reads as
// ["a"].
std::optional<std::vector<std::string>> text_list(const Json& document, std::string_view key) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The pointer refers into `document` and is valid only while that value lives unchanged, so the
// parser copies the text out before it returns.
const std::string* text_member(const Json& document, std::string_view key) {
  const auto it = document.find(key);
  return it != document.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

web::OutboundBounds candidate_bounds() {
  web::OutboundBounds bounds;
  // The limit is for one candidate: three that all run to it take about 30 seconds together.
  bounds.time_limit = kCandidateTimeLimit;
  bounds.max_request_body = 0;
  bounds.max_response_body = kOAuthMetadataMaxBody;
  bounds.max_header_bytes = 32'768;
  bounds.max_request_headers = 8;
  bounds.max_response_headers = 64;
  bounds.max_redirects = 0;
  return bounds;
}

Result<OAuthServerMetadata> fetch_candidate(const std::string& candidate) {
  auto lease = foundation::take_outbound_lease();
  if (!lease)
    return fail(
        tool_error_with_message(mcp_code::transport_failed, "fetch " + candidate + ": " + lease.error().message));
  web::OutboundRequest request = web::outbound_body_raw(candidate);
  request.headers = {{"Accept", "application/json"}};
  auto response = web::outbound_with_total_deadline(request, candidate_bounds(), *lease);
  if (!response)
    return fail(
        tool_error_with_message(mcp_code::transport_failed, "fetch " + candidate + ": " + response.error().message));
  // A document of any status counts: the reader decides whether it is metadata.
  auto metadata = parse_oauth_server_metadata(unicode::to_valid_utf8(response->body));
  if (!metadata)
    return fail(tool_error_with_message(kDiscoveryFailed, "parse " + candidate + ": " + metadata.error().message));
  return std::move(*metadata);
}

}  // namespace

Result<OAuthServerMetadata> parse_oauth_server_metadata(std::string_view body) {
  auto unusable = [](std::string reason) { return fail(tool_error_with_message(kDiscoveryFailed, std::move(reason))); };
  Json document;
  try {
    document = Json::parse(body);
  } catch (const Json::parse_error& e) {
    return unusable("invalid JSON: " + std::string(e.what()) +
                    "; first 120: " + std::string(unicode::cut_at_byte_limit(body, 120)));
  }
  // Valid JSON that is not an object, such as a list, is reported as a missing issuer, so the
  // lookups below run only on an object.
  const std::string* issuer = document.is_object() ? text_member(document, "issuer") : nullptr;
  if (!issuer) return unusable("missing required 'issuer' field");
  const std::string* authorization = text_member(document, "authorization_endpoint");
  if (!authorization) return unusable("missing required 'authorization_endpoint'");
  const std::string* token = text_member(document, "token_endpoint");
  if (!token) return unusable("missing required 'token_endpoint'");
  OAuthServerMetadata out;
  out.issuer = *issuer;
  out.authorization_endpoint = *authorization;
  out.token_endpoint = *token;
  // Registration is optional: a value that is absent or not a string leaves the field unset and
  // the document still counts.
  if (const std::string* registration = text_member(document, "registration_endpoint"))
    out.registration_endpoint = *registration;
  out.scopes_supported = text_list(document, "scopes_supported");
  out.response_types_supported = text_list(document, "response_types_supported");
  out.grant_types_supported = text_list(document, "grant_types_supported");
  out.code_challenge_methods_supported = text_list(document, "code_challenge_methods_supported");
  return out;
}

std::string url_origin(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

std::array<std::string, 3> oauth_metadata_candidates(std::string_view server_url) {
  std::string_view base = server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string origin = url_origin(base);
  return {std::string(base) + "/.well-known/oauth-authorization-server",
          std::string(base) + "/.well-known/openid-configuration", origin + "/.well-known/oauth-authorization-server"};
}

Result<OAuthServerMetadata> discover_oauth_metadata(std::string_view server_url) {
  // Only a public HTTPS destination is ever asked: nothing is sent for any other.
  if (auto checked = web::validate_outbound_url(server_url); !checked)
    return fail(tool_error_with_message(kDiscoveryFailed, checked.error().message));
  std::string last_error;
  for (const std::string& candidate : oauth_metadata_candidates(server_url)) {
    auto metadata = fetch_candidate(candidate);
    if (metadata) return metadata;
    // Once the stop engages, each later attempt is refused at its lease at once.
    last_error = candidate + ": " + metadata.error().message;
  }
  // The candidate array is never empty, so reaching this point means that at least one failure was
  // recorded.
  return fail(tool_error_with_message(kDiscoveryFailed, std::move(last_error)));
}

}  // namespace zorvik::mcp
