// The one road of every request the Microsoft side sends (the sign-in's exchange and account
// query, the token refresh, every Graph call): the pinned outbound exchange with fixed bounds, no
// redirect and the emergency stop's lease checked before and after. Also the access token the
// Graph callers put on their requests, refreshed when due. Used by the sign-in, the account
// commands and the channels and tools that reach Graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foundation/outbound_lease.h"
#include "core/microsoft/tokens.h"
#include "core/web/outbound_request.h"

namespace zorvik::microsoft {

// The longest wait a throttled Graph answer may ask of its caller.
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 300;

struct PinnedAnswer {
  std::uint16_t status = 0;
  std::string body;                                  // ill-formed UTF-8 replaced by U+FFFD
  std::optional<std::uint64_t> retry_after_seconds;  // a Retry-After of whole seconds, when sent
};

// Methods "GET", "POST" and "PATCH" only ("invalid" "unsupported pinned HTTP method"); the status
// is not judged here.
Result<PinnedAnswer> pinned_request(std::string_view method, std::string_view url, web::HeaderList headers,
                                    std::optional<std::string> body, std::uint32_t time_limit_seconds,
                                    foundation::OutboundLease& lease);
// The same under a lease of its own.
Result<PinnedAnswer> pinned_request_leased(std::string_view method, std::string_view url, web::HeaderList headers,
                                           std::optional<std::string> body, std::uint32_t time_limit_seconds);

// A record whose access token is not due, refreshed through the token endpoint when it is.
Result<StoredTokens> microsoft_access_token(foundation::OutboundLease& lease);

// A Graph path ("/me", a query included) under a lease of its own; `extra_header` goes after the
// Authorization header. A status of 400 or more is "upstream" "GET <path> status=<n>: <the first
// 400 characters of the body>"; 429 and 503 are marked retryable with details.retryAfterSeconds.
Result<std::string> graph_get_json(std::string_view path,
                                   std::optional<std::pair<std::string, std::string>> extra_header = std::nullopt);
Result<std::string> graph_post_json(std::string_view path, std::string body, foundation::OutboundLease& lease);

// A Graph path as it goes on the wire: a blank becomes "%20".
std::string graph_url(std::string_view path);
// The first 400 characters of an answer, never splitting one.
std::string_view error_body_excerpt(std::string_view body);

}  // namespace zorvik::microsoft
