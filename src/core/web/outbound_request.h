// An outbound HTTPS request as plain data (URL text, headers, body, method) with the limits of
// its exchange, the checks made on both before anything is resolved or sent, and the request
// header rules that stored declarations (server registrations, channel adapters) obey as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class OutboundMethod { get, post, put, patch, delete_ };
std::string_view method_name(OutboundMethod method);

struct OutboundRequest {
  std::string url;     // validated by the exchange, not here
  HeaderList headers;  // sent in this order
  std::optional<std::string> body;
  OutboundMethod method = OutboundMethod::get;
};

// Each caller fills its own; `max_header_bytes` bounds request and response headers separately.
struct OutboundBounds {
  std::chrono::nanoseconds time_limit{0};  // the whole exchange, redirects included
  std::uint64_t max_request_body = 0;
  std::uint64_t max_response_body = 0;
  std::uint64_t max_header_bytes = 0;
  std::uint64_t max_request_headers = 0;
  std::uint64_t max_response_headers = 0;
  std::uint32_t max_redirects = 0;  // 0 refuses every redirect
};

// A GET of `url` without headers or body.
OutboundRequest outbound_body_raw(std::string_view url);
// A POST of a JSON body; "Content-Type: application/json" is appended last unless a header of
// that name (any letter case) is given.
OutboundRequest outbound_body_json(std::string_view url, HeaderList headers, std::string body);
OutboundRequest outbound_body_json_owned(std::string url, HeaderList headers, std::string body);

// The body against its bound and method, then the headers.
Result<void> check_request_bounds(const OutboundRequest& request, const OutboundBounds& bounds);
// Count first; then per header in order: duplicate name, a name the HTTP client controls, the
// name's syntax, the value's controls, the running byte total.
Result<void> validate_request_headers(const HeaderList& headers, std::uint64_t max_count, std::uint64_t max_bytes);

// The value of the first header of that name, ignoring ASCII case.
std::optional<std::string> find_header_value(const HeaderList& headers, std::string_view name);

// The Retry-After header in whole seconds, at most `cap` (a number too large for 64 bits is the
// cap too); an HTTP date, anything else or no header reads as none.
std::optional<std::uint64_t> retry_after_seconds(const HeaderList& headers, std::uint64_t cap);

}  // namespace zorvik::web
