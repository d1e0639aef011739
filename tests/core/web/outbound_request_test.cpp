// The request description: its constructors, the body and header checks as one table of
// headers and bounds, in the order the first failing rule decides.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/web/outbound_request.h"

namespace zorvik::web {
namespace {

OutboundBounds bounds_of(std::uint64_t max_body, std::uint64_t max_headers, std::uint64_t max_bytes) {
  OutboundBounds b;
  b.time_limit = std::chrono::seconds(15);
  b.max_request_body = max_body;
  b.max_response_body = 1000;
  b.max_header_bytes = max_bytes;
  b.max_request_headers = max_headers;
  b.max_response_headers = 64;
  return b;
}

std::string verdict(const Result<void>& r) { return r ? "ok" : r.error().code + ": " + r.error().message; }

TEST(OutboundRequest, JsonDescriptionAddsItsContentTypeOnlyWhenMissing) {
  auto given = outbound_body_json("https://example.com/x", {{"Accept", "*/*"}, {"CONTENT-TYPE", "text/json"}}, "{}");
  EXPECT_EQ(given.method, OutboundMethod::post);
  EXPECT_EQ(given.headers, (HeaderList{{"Accept", "*/*"}, {"CONTENT-TYPE", "text/json"}}));
  EXPECT_EQ(given.body, "{}");
  auto missing = outbound_body_json_owned("https://example.com/x", {{"Accept", "*/*"}}, "[]");
  EXPECT_EQ(missing.headers, (HeaderList{{"Accept", "*/*"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(find_header_value(missing.headers, "content-type"), "application/json");
  EXPECT_EQ(find_header_value(missing.headers, "x-none"), std::nullopt);

  auto raw = outbound_body_raw("https://example.com/y");
  EXPECT_EQ(raw.method, OutboundMethod::get);
  EXPECT_TRUE(raw.headers.empty());
  EXPECT_FALSE(raw.body.has_value());
}

TEST(OutboundRequest, BodyAndHeaderRulesInTheirOrder) {
  HeaderList too_many;
  too_many.emplace_back("Bad Name", "x");  // refused by count before it is looked at
  for (int i = 1; i < 33; ++i) too_many.emplace_back("X-" + std::to_string(i), "v");
  struct Case {
    const char* what;
    HeaderList headers;
    std::optional<std::string> body;
    OutboundMethod method;
    OutboundBounds bounds;
    std::string expected;
  };
  const OutboundBounds usual = bounds_of(10, 32, 32768);
  const std::vector<Case> cases = {
      {"33 against 32", too_many, std::nullopt, OutboundMethod::get, usual,
       "headers_too_large: request has too many headers"},
      {"duplicate",
       {{"Accept", "a"}, {"accept", "b"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_invalid: duplicate request header name"},
      {"host",
       {{"Host", "evil.example"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_forbidden: request header Host is controlled by the HTTP client"},
      {"content-length",
       {{"Content-Length", "5"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_forbidden: request header Content-Length is controlled by the HTTP client"},
      {"transfer-encoding",
       {{"transfer-ENCODING", "chunked"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_forbidden: request header transfer-ENCODING is controlled by the HTTP client"},
      {"space in name",
       {{"X Y", "v"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_invalid: request header name is invalid"},
      {"colon in name",
       {{"X:Y", "v"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_invalid: request header name is invalid"},
      {"empty name",
       {{"", "v"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_invalid: request header name is invalid"},
      {"carriage return",
       {{"X-A", "a\rInjected: 1"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_invalid: request header value is invalid"},
      {"line feed",
       {{"X-A", "a\nb"}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_invalid: request header value is invalid"},
      {"NUL",
       {{"X-A", std::string("a\0b", 3)}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "header_invalid: request header value is invalid"},
      {"tab and UTF-8",
       {{"X-A", "a\tb"}, {"X-B", "K\xC3\xB6ln"}, {"X~!#$%&'*+-.^_`|", ""}},
       std::nullopt,
       OutboundMethod::get,
       usual,
       "ok"},
      {"bytes at the bound",
       {{"Ab", "cd"}, {"E", "fgh"}},
       std::nullopt,
       OutboundMethod::get,
       bounds_of(0, 32, 8),
       "ok"},
      {"one byte over",
       {{"Ab", "cd"}, {"E", "fghi"}},
       std::nullopt,
       OutboundMethod::get,
       bounds_of(0, 32, 8),
       "headers_too_large: request headers exceeded the configured bound"},
      {"GET with a body", {}, "x", OutboundMethod::get, usual, "request_invalid: GET requests may not carry a body"},
      {"GET with an empty body",
       {},
       "",
       OutboundMethod::get,
       usual,
       "request_invalid: GET requests may not carry a body"},
      {"GET with a large body",
       {},
       std::string(11, 'x'),
       OutboundMethod::get,
       usual,
       "request_too_large: request body exceeded the configured bound"},
      {"body at the bound", {}, std::string(10, 'x'), OutboundMethod::post, usual, "ok"},
      {"body with bound 0",
       {},
       "x",
       OutboundMethod::put,
       bounds_of(0, 32, 100),
       "request_too_large: request body exceeded the configured bound"},
      {"empty body with bound 0", {}, "", OutboundMethod::patch, bounds_of(0, 32, 100), "ok"},
      {"body rule before headers",
       {{"Host", "x"}},
       std::string(11, 'x'),
       OutboundMethod::post,
       usual,
       "request_too_large: request body exceeded the configured bound"},
  };
  for (const auto& c : cases) {
    OutboundRequest request;
    request.url = "https://example.com/";
    request.headers = c.headers;
    request.body = c.body;
    request.method = c.method;
    EXPECT_EQ(verdict(check_request_bounds(request, c.bounds)), c.expected) << c.what;
  }
}

// Retry-After as both the Slack client and the Graph client read it: whole seconds up to the
// caller's cap, a number past 64 bits the cap, a date or anything else none.
TEST(RetryAfter, WholeSecondsUpToTheCap) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"9999", 300},
      {"99999999999999999999999", 300},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HeaderList headers{{"Content-Type", "application/json"}};
    if (c.value) headers.emplace_back("Retry-After", *c.value);
    EXPECT_EQ(retry_after_seconds(headers, 300), c.seconds) << c.value.value_or("(none)");
  }
}

}  // namespace
}  // namespace zorvik::web
