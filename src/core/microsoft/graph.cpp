/*
 * Sends requests through the bounded outbound exchange and supplies the access token for Graph
 * calls. A Graph call gets a token, refreshing it when due, builds the headers, sends, and then
 * judges the status. The lease is checked again around each slow step, since a stop can arrive
 * while one is running. Token copies are wiped as soon as the next holder has its own, so the
 * order of copying, wiping and error handling matters.
 */
#include "core/microsoft/graph.h"

#include <chrono>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/service_config.h"
#include "core/web/outbound_url.h"
#include "core/web/pinned_exchange.h"

namespace zorvik::microsoft {

namespace {

// Allows 1 MiB out and 8 MiB back. With zero redirects, a bearer token is not carried on to
// another location.
web::OutboundBounds request_bounds(std::uint32_t time_limit_seconds) {
  web::OutboundBounds bounds;
  bounds.time_limit = std::chrono::seconds(time_limit_seconds);
  bounds.max_request_body = 1024 * 1024;
  bounds.max_response_body = 8 * 1024 * 1024;
  bounds.max_header_bytes = 32 * 1024;
  bounds.max_request_headers = 32;
  bounds.max_response_headers = 64;
  bounds.max_redirects = 0;
  return bounds;
}

Error status_error(std::string_view verb, std::string_view path, const PinnedAnswer& answer) {
  std::string message = std::string(verb) + " " + std::string(path) + " status=" + std::to_string(answer.status) +
                        ": " + std::string(error_body_excerpt(answer.body));
  // Other statuses leave here without the retryable mark, so a 500 is reported but not offered for
  // another try.
  if (answer.status != 429 && answer.status != 503) return tool_error_with_message("upstream", std::move(message));
  // Graph's throttling: the caller may try again, after the wait Graph asked for when it did.
  Json details = Json::object();
  if (answer.retry_after_seconds)
    details["retryAfterSeconds"] = *answer.retry_after_seconds;  // already at most kMaxRetryAfterSeconds
  Error error = tool_error_with_details("upstream", std::move(message), std::move(details));
  error.retryable = true;
  return error;
}

// Fetches the token and sends under one lease, so a stop during a refresh also prevents the Graph
// request that would follow.
Result<std::string> graph_call(std::string_view verb, std::string_view path, web::HeaderList extra,
                               std::optional<std::string> body, foundation::OutboundLease& lease) {
  auto tokens = ZORVIK_TRY(microsoft_access_token(lease));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  web::HeaderList headers{{"Authorization", "Bearer " + tokens.access_token}};
  // The header now holds its own copy of the access token, which pinned_request wipes after the
  // exchange.
  secure_wipe(tokens.access_token);
  secure_wipe(tokens.refresh_token);
  for (auto& header : extra) headers.push_back(std::move(header));
  auto answer = ZORVIK_TRY(pinned_request(verb, graph_url(path), std::move(headers), std::move(body), 30, lease));
  // A stop during the exchange wins over the answer, whatever its status.
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  if (answer.status >= 400) return fail(status_error(verb, path, answer));
  // The move is explicit because a member of a local is not moved by a plain return.
  return std::move(answer.body);
}

Error auth_error(std::string message) { return tool_error_with_message("auth", std::move(message)); }

// The caller must have seen that error is set, as it is dereferenced here. Without a description,
// "invalid_grant" gives "invalid_grant: ".
std::string error_text(const TokenResponse& answer) {
  return *answer.error + ": " + answer.error_description.value_or("");
}

// Builds the space-separated form of a scope list, which words_of takes apart again.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto word : unicode::split_white_space(text)) out.emplace_back(word);
  return out;
}

// An answer refusing the refresh token itself: remembered, so that it is not sent again.
Error refused(const StoredTokens& record, const TokenResponse& answer) {
  Error error = auth_error(error_text(answer));
  // Only invalid_grant condemns the token itself; after any other error the same token may be sent
  // again.
  if (*answer.error == "invalid_grant") remember_refused_refresh(record.refresh_token, error);
  return error;
}

// Trades the refresh token for a new access token and saves the merged record. The checks that
// need no network come first: an empty token, or one already refused, fails without a request.
Result<StoredTokens> refresh(const StoredTokens& record, foundation::OutboundLease& lease) {
  if (record.refresh_token.empty()) return fail(auth_error("no refresh_token; reconnect required"));
  if (auto earlier = refused_refresh_error(record.refresh_token)) return fail(std::move(*earlier));
  // Asks for the scopes granted before; a missing or empty list falls back to the defaults.
  const std::string scope = record.granted_scopes && !record.granted_scopes->empty()
                                ? joined(*record.granted_scopes)
                                : joined(default_microsoft_scopes());
  // Each value is form-encoded, so an "&" or "+" inside a token cannot be read as part of the
  // form's syntax.
  std::string body = "client_id=" + form_urlencode(effective_microsoft_client_id().id) +
                     "&grant_type=refresh_token&refresh_token=" + form_urlencode(record.refresh_token) +
                     "&scope=" + form_urlencode(scope);
  auto answer =
      ZORVIK_TRY(pinned_request("POST", std::string(foundation::kMicrosoftIdentityBase) + "/token",
                                {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(body), 30, lease));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  // Parsed before the status is judged, because a refusal arrives as JSON under an error status.
  auto parsed = token_response_from_text(answer.body);
  if (answer.status >= 400) {
    // An error answer is the identity platform's text, never a token, so it may be quoted.
    if (parsed && parsed->error && *parsed->error == "invalid_grant") return fail(refused(record, *parsed));
    return fail(auth_error("refresh status=" + std::to_string(answer.status) + ": " +
                           std::string(error_body_excerpt(answer.body))));
  }
  // From here the body may hold tokens, so it is wiped before the remaining checks and no later
  // error quotes it.
  secure_wipe(answer.body);
  if (!parsed) return fail(tool_error_with_message("parse", "refresh JSON: " + parsed.error().message));
  if (parsed->error) return fail(refused(record, *parsed));
  if (!parsed->access_token) return fail(auth_error("no access_token in refresh response"));

  const std::uint64_t now = unix_now_secs();
  // Fields the answer leaves out keep their old values: the refresh token and the granted scopes.
  // A missing lifetime counts as 3600 seconds, so with now at 1000 the record expires at 4600. The
  // account fields and created_at carry over.
  StoredTokens fresh = {
      .access_token = std::move(*parsed->access_token),
      .refresh_token = parsed->refresh_token ? std::move(*parsed->refresh_token) : record.refresh_token,
      .expires_at = now + parsed->expires_in.value_or(3600),
      .account_email = record.account_email,
      .account_name = record.account_name,
      .created_at = record.created_at,
      .updated_at = now,
      .granted_scopes = parsed->scope ? std::optional(words_of(*parsed->scope)) : record.granted_scopes};
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  // The caller gets the record this call returns, not fresh, whose tokens are wiped next whether
  // or not the save worked.
  auto saved = save_refreshed_tokens(record, fresh);
  secure_wipe(fresh.access_token);
  secure_wipe(fresh.refresh_token);
  if (!saved) return std::unexpected(saved.error());
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  return saved;
}

}  // namespace

// Encodes blanks and nothing else, so "desc&$select" passes unchanged; callers must have encoded
// any other reserved character in a value themselves.
std::string graph_url(std::string_view path) {
  std::string url = foundation::kMicrosoftGraphBase;
  for (const char c : path) {
    if (c == ' ')
      url += "%20";
    else
      url += c;
  }
  return url;
}

// The result is a view into the body, so the body must outlive it.
std::string_view error_body_excerpt(std::string_view body) { return unicode::take_scalars(body, 400); }

Result<PinnedAnswer> pinned_request(std::string_view method, std::string_view url, web::HeaderList headers,
                                    std::optional<std::string> body, std::uint32_t time_limit_seconds,
                                    foundation::OutboundLease& lease) {
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  web::OutboundRequest request;
  // A GET passes its optional body on as given, while POST and PATCH turn a missing one into an
  // empty string.
  if (method == "GET") {
    request = web::outbound_body_raw(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
  } else if (method == "POST" || method == "PATCH") {
    request = web::outbound_body_json(url, std::move(headers), body ? std::move(*body) : std::string());
    if (method == "PATCH") request.method = web::OutboundMethod::patch;
  } else {
    return fail(web::make_invalid_error("unsupported pinned HTTP method"));
  }
  // The result is not checked until the request has been wiped, so a failed exchange clears the
  // headers and body too.
  auto response = web::outbound_with_total_deadline(request, request_bounds(time_limit_seconds), lease);
  // The request may carry a token in a header or the body.
  for (auto& [name, value] : request.headers) secure_wipe(value);
  if (request.body) secure_wipe(*request.body);
  if (!response) return std::unexpected(response.error());
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  // The converted text is a separate copy, which is why the raw response body is wiped afterwards.
  PinnedAnswer answer{response->status, unicode::to_valid_utf8(response->body),
                      web::retry_after_seconds(response->headers, kMaxRetryAfterSeconds)};
  secure_wipe(response->body);
  return answer;
}

Result<PinnedAnswer> pinned_request_leased(std::string_view method, std::string_view url, web::HeaderList headers,
                                           std::optional<std::string> body, std::uint32_t time_limit_seconds) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  return pinned_request(method, url, std::move(headers), std::move(body), time_limit_seconds, lease);
}

// Returns the stored record as it is while its token is not due. An empty store is the
// not-connected error, distinct from a store that fails to load.
Result<StoredTokens> microsoft_access_token(foundation::OutboundLease& lease) {
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  auto stored = ZORVIK_TRY(microsoft_token_store());
  if (!stored) return fail(not_connected_error());
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  if (!microsoft_token_due(stored->expires_at, unix_now_secs())) return std::move(*stored);
  return refresh(*stored, lease);
}

Result<std::string> graph_get_json(std::string_view path,
                                   std::optional<std::pair<std::string, std::string>> extra_header) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  web::HeaderList extra;
  if (extra_header) extra.push_back(std::move(*extra_header));
  return graph_call("GET", path, std::move(extra), std::nullopt, lease);
}

// Uses the caller's lease, so a caller such as the mail send can check the same lease again once
// the post has returned.
Result<std::string> graph_post_json(std::string_view path, std::string body, foundation::OutboundLease& lease) {
  return graph_call("POST", path, {{"Content-Type", "application/json"}}, std::move(body), lease);
}

}  // namespace zorvik::microsoft
