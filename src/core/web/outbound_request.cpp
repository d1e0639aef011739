#include "core/web/outbound_request.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/saturating.h"
#include "base/unicode.h"

namespace zorvik::web {

namespace {

// Framing and routing headers: the HTTP client writes these itself, and a caller's copy could
// smuggle a second request or reroute this one.
constexpr std::string_view kClientControlledHeaders[] = {"te",
                                                         "host",
                                                         "upgrade",
                                                         "trailer",
                                                         "connection",
                                                         "content-length",
                                                         "proxy-connection",
                                                         "transfer-encoding",
                                                         "proxy-authorization"};

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != 0x09) || b == 0x7F;
  });
}

}  // namespace

std::string_view method_name(OutboundMethod method) {
  switch (method) {
    case OutboundMethod::get:
      return "GET";
    case OutboundMethod::post:
      return "POST";
    case OutboundMethod::put:
      return "PUT";
    case OutboundMethod::patch:
      return "PATCH";
    case OutboundMethod::delete_:
      return "DELETE";
  }
  return "GET";
}

OutboundRequest outbound_body_raw(std::string_view url) {
  OutboundRequest out;
  out.url = std::string(url);
  return out;
}

OutboundRequest outbound_body_json_owned(std::string url, HeaderList headers, std::string body) {
  OutboundRequest out;
  out.url = std::move(url);
  out.headers = std::move(headers);
  if (!find_header_value(out.headers, "content-type")) out.headers.emplace_back("Content-Type", "application/json");
  out.body = std::move(body);
  out.method = OutboundMethod::post;
  return out;
}

OutboundRequest outbound_body_json(std::string_view url, HeaderList headers, std::string body) {
  return outbound_body_json_owned(std::string(url), std::move(headers), std::move(body));
}

Result<void> check_request_bounds(const OutboundRequest& request, const OutboundBounds& bounds) {
  if (request.body) {
    if (request.body->size() > bounds.max_request_body)
      return fail(tool_error_new("request_too_large", "request body exceeded the configured bound"));
    if (request.method == OutboundMethod::get)
      return fail(tool_error_new("request_invalid", "GET requests may not carry a body"));
    if (request.method == OutboundMethod::delete_)
      return fail(tool_error_new("request_invalid", "DELETE requests may not carry a body"));
  }
  return validate_request_headers(request.headers, bounds.max_request_headers, bounds.max_header_bytes);
}

Result<void> validate_request_headers(const HeaderList& headers, std::uint64_t max_count, std::uint64_t max_bytes) {
  if (headers.size() > max_count) return fail(tool_error_new("headers_too_large", "request has too many headers"));
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& [name, value] : headers) {
    const std::string lower = unicode::ascii_lower(name);
    if (!seen.insert(lower).second) return fail(tool_error_new("header_invalid", "duplicate request header name"));
    if (std::find(std::begin(kClientControlledHeaders), std::end(kClientControlledHeaders), lower) !=
        std::end(kClientControlledHeaders))
      return fail(
          tool_error_with_message("header_forbidden", "request header " + name + " is controlled by the HTTP client"));
    if (!is_field_name(name)) return fail(tool_error_new("header_invalid", "request header name is invalid"));
    if (!is_field_value(value)) return fail(tool_error_new("header_invalid", "request header value is invalid"));
    total = saturating_add(total, saturating_add(name.size(), value.size()));
    if (total > max_bytes)
      return fail(tool_error_new("headers_too_large", "request headers exceeded the configured bound"));
  }
  return {};
}

std::optional<std::string> find_header_value(const HeaderList& headers, std::string_view name) {
  const std::string wanted = unicode::ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (unicode::ascii_lower(n) == wanted) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> retry_after_seconds(const HeaderList& headers, std::uint64_t cap) {
  const auto value = find_header_value(headers, "retry-after");
  if (!value) return std::nullopt;
  const std::string_view text = unicode::trim_white_space(*value);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return cap;
  if (error != std::errc()) return std::nullopt;
  return std::min(seconds, cap);
}

}  // namespace zorvik::web
