// The assistant's reading of one public page: a single GET through the pinned exchange, the body
// decoded as text with script, style, SVG and comment blocks removed, a prompt-injection verdict
// attached, and a result small enough for the model's context. Which URL may be fetched is the
// broker's decision, made on the endpoint record below before the call is reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/outbound_lease.h"
#include "core/web/pinned_exchange.h"

namespace zorvik::web {

inline constexpr std::string_view kFetchAction = "action:network";

// The fixed settings of every fetch.
inline constexpr std::uint64_t kFetchMaxBody = 2'000'000;
inline constexpr std::chrono::seconds kFetchTimeLimit{15};
inline constexpr std::uint32_t kFetchMaxRedirects = 5;
inline constexpr std::string_view kFetchAccept =
    "text/html, text/plain, application/json, text/markdown, application/xml;q=0.5, */*;q=0.1";
inline constexpr std::string_view kFetchUserAgent = "QuillmereStudio/0.1.0";
// The compact JSON of a result is shortened to at most this many bytes when its content allows.
inline constexpr std::size_t kFetchResultMaxBytes = 24'576;

// The destination a fetch is bound to, fields in the order they are written.
struct FetchEndpoint {
  std::string canonical_url;
  std::string origin;
  std::string host;
  std::string endpoint_key;  // "endpoint_url:" + canonical_url
  std::string action;        // always kFetchAction
  std::string endpoint_sha256;
  std::uint16_t port = 443;
  bool operator==(const FetchEndpoint&) const = default;
};

// The validated URL as an endpoint record, or the validation's refusal ("invalid_url",
// "url_credentials", "url_forbidden"). Pure: nothing is resolved.
Result<FetchEndpoint> canonical_fetch_endpoint(std::string_view url);

// The record as the broker hands it to the executor, and back; reading refuses a record that
// is not exactly one this build wrote ("internal_error").
OrderedJson fetch_endpoint_json(const FetchEndpoint& endpoint);
Result<FetchEndpoint> read_fetch_endpoint(const Json& value);

// The text without script, style, SVG and comment blocks: openers match exactly ("<script",
// "<SCRIPT", "<style", "<STYLE", "<svg", "<SVG", "<!--"), closers in any letter case; a block
// that is never closed takes the rest of the text with it. Everything else stays as it was.
std::string strip_html_to_text(std::string_view text);

// What the fetch gives after the exchange: decode, strip, scan (audited when flagged), and the
// result record, with the lease checked between the steps. `tenant_id` goes on the scan's audit.
Result<OrderedJson> web_fetch_result(const FetchEndpoint& endpoint, const PinnedResponse& response,
                                     const foundation::OutboundLease& lease,
                                     const std::optional<std::string>& tenant_id);

// Shortens "content" by about a quarter at a time, at a character boundary, until the compact
// JSON is at most kFetchResultMaxBytes or there is no content left to shorten;
// "content_chars" follows it.
void cap_fetch_result(OrderedJson& result);

// The whole fetch of the endpoint's canonical URL, capped. Blocks until it is over. The caller
// has checked the host pin and the endpoint's authority.
Result<OrderedJson> execute_web_fetch(const FetchEndpoint& endpoint, const std::optional<std::string>& tenant_id);

}  // namespace zorvik::web
