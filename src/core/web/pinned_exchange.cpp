/*
 * Sends an outbound request and follows its redirects hop by hop. The two raced entry points meet
 * in send_raced, whose loop hands each hop to send_one; that builds an HTTPS client, aims it at
 * the addresses in the preflight facts and collects the response through BoundedHop's callbacks. A
 * redirect target passes URL validation, an origin comparison and a new preflight before its facts
 * replace the current ones. The lease is checked before and after the network steps, and an
 * OutboundRace carries the stop token and the optional deadline through the loop.
 */
#include "core/web/pinned_exchange.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "base/unicode.h"
#include "base/whatwg_url.h"
#include "core/web/internal/outbound_preflight_raced.h"
#include "net/https_client.h"

namespace zorvik::web {

namespace {

using internal::OutboundRace;

// Caps the connect phase alone: a time limit of 15 s leaves 5 s for connecting, while a limit of 2
// s applies to connecting as well.
constexpr std::chrono::milliseconds kPinnedConnectLimit{5000};

// At least a millisecond: a zero would mean no limit to the HTTP client.
std::chrono::milliseconds client_limit(std::chrono::nanoseconds limit) {
  constexpr auto kLongest = std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max());
  if (limit >= kLongest) return kLongest;
  // Rounded up, so 1.2 ms becomes 2 ms; zero and negative limits become 1 ms.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
}

net::HttpMethod net_method(OutboundMethod method) {
  switch (method) {
    case OutboundMethod::get:
      return net::HttpMethod::get;
    case OutboundMethod::post:
      return net::HttpMethod::post;
    case OutboundMethod::put:
      return net::HttpMethod::put;
    case OutboundMethod::patch:
      return net::HttpMethod::patch;
    case OutboundMethod::delete_:
      return net::HttpMethod::delete_;
  }
  // Reached when the value matches none of the cases above; the request then goes out as a GET.
  return net::HttpMethod::get;
}

// Tab and printable ASCII pass; other control bytes, DEL and bytes from 0x80 up do not. The cast
// matters because char may be signed, which would make the high bytes negative. Empty text passes,
// so on_header tests for an empty name separately.
bool is_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

// The response as the bounds let it in; the first refusal is kept and ends the transfer.
struct BoundedHop {
  // Held by reference: the bounds must outlive this object.
  const OutboundBounds& bounds;
  PinnedHop hop;
  std::uint64_t header_bytes = 0;
  std::optional<Error> refusal;

  // Returns false so that a callback can record the reason and stop the transfer in one statement;
  // send_one reads the reason afterwards.
  bool refuse(std::string_view code, std::string_view message) {
    refusal = tool_error_new(code, message);
    return false;
  }

  // The callbacks capture `this`, so the BoundedHop must neither move nor end while the sink is in
  // use.
  net::HttpBodySink sink() {
    net::HttpBodySink s;
    s.on_head = [this](const net::HttpResponseHead& head) { hop.status = head.status; };
    s.on_header = [this](std::string_view name, std::string_view value) {
      // The sum saturates, so a huge total cannot wrap round to a small one and slip under the
      // bound.
      const std::uint64_t total = saturating_add(header_bytes, saturating_add(name.size(), value.size()));
      // The count is tested before the header is added: with a bound of 64 the 65th is refused. A
      // byte total equal to its bound still passes.
      if (hop.headers.size() >= bounds.max_response_headers || total > bounds.max_header_bytes)
        return refuse("response_headers_too_large", "response headers exceeded the configured bound");
      if (name.empty() || !is_header_text(name) || !is_header_text(value))
        return refuse("response_header_invalid", "response header was not text");
      header_bytes = total;
      // Lower-case names let send_raced find Location with a plain comparison.
      hop.headers.emplace_back(unicode::ascii_lower(name), std::string(value));
      return true;
    };
    s.admit_head = [this](const net::HttpResponseHead& head) {
      // 204 and 304 carry no body whatever length they name.
      const bool bodiless = head.status == 204 || head.status == 304;
      // A length equal to the bound passes. When no length is announced, on_chunk alone enforces
      // the limit.
      if (!bodiless && head.content_length && *head.content_length > bounds.max_response_body)
        return refuse(kResponseTooLarge, "response content-length exceeded the configured bound");
      return true;
    };
    s.on_chunk = [this](std::string_view chunk) {
      // The chunk is compared with the room left, which avoids an overflowing sum: with a bound of
      // 100 and 90 bytes held, 10 more are accepted and 11 refused. The min keeps the subtraction
      // from going below zero.
      if (chunk.size() > bounds.max_response_body - std::min<std::uint64_t>(bounds.max_response_body, hop.body.size()))
        return refuse(kResponseTooLarge, "response body exceeded the configured bound");
      hop.body.append(chunk);
      return true;
    };
    return s;
  }
};

// The order of the tests matters. Specific codes win first, so a timeout during the body is still
// reported as a timeout; head_received only divides the remaining errors into those after the head
// and those before it.
Error transfer_failure(const net::TransferOutcome& outcome) {
  const std::string& code = outcome.error.code;
  if (code == net::kHeaderRefused) return tool_error_new("header_invalid", outcome.error.message);
  if (code == error_code::timeout || code == net::kConnectTimeout)
    return tool_error_with_message(error_code::timeout, "pinned HTTPS request failed: " + outcome.error.message);
  if (code == net::kConnectFailed)
    return tool_error_with_message("connection_failed", "pinned HTTPS request failed: " + outcome.error.message);
  if (outcome.head_received)
    return tool_error_with_message("response_read_failed", "read response body: " + outcome.error.message);
  return tool_error_with_message("transport_failed", "pinned HTTPS request failed: " + outcome.error.message);
}

// Makes one exchange with a client built just for it. The hop is returned whatever its status,
// because judging statuses and redirects is left to send_raced.
Result<PinnedHop> send_one(const PreflightFacts& facts, const OutboundRequest& request, const OutboundBounds& bounds,
                           std::stop_token stop) {
  net::HttpsSettings settings;
  settings.connect_timeout = std::min(client_limit(bounds.time_limit), kPinnedConnectLimit);
  settings.total_timeout = client_limit(bounds.time_limit);
  settings.read_timeout = client_limit(bounds.time_limit);
  auto client = net::HttpsClient::build(std::move(settings));
  if (!client)
    return fail(tool_error_with_message("transport_build", "build pinned HTTP client: " + client.error().message));

  net::PinnedRequest pinned;
  pinned.host = facts.url.host;
  pinned.port = facts.url.port;
  // One connect port, taken from the first resolved address, serves the whole list; it is left
  // unset when the list is empty.
  if (!facts.addresses.empty()) pinned.connect_port = facts.addresses.front().port;
  for (const auto& a : facts.addresses) pinned.addresses.push_back(ip_text(a.ip));
  pinned.path_and_query = facts.url.path_and_query;
  pinned.method = net_method(request.method);
  pinned.headers = request.headers;
  pinned.body = request.body;

  BoundedHop bounded{bounds, {}, 0, std::nullopt};
  auto sink = bounded.sink();
  const auto outcome = (*client)->send_pinned(pinned, sink, std::move(stop));
  switch (outcome.end) {
    case net::TransferEnd::complete:
      break;
    case net::TransferEnd::sink_stopped:
      // A refusal recorded by a callback is more exact than the transfer's own outcome, so it goes
      // first.
      if (bounded.refusal) return fail(std::move(*bounded.refusal));
      return fail(tool_error_new("transport_failed", "pinned HTTPS request failed: the response was cut short"));
    case net::TransferEnd::cancelled:
      // The race that stopped it names the reason.
      return fail(internal::outbound_abandoned_error());
    case net::TransferEnd::failed:
      return fail(transfer_failure(outcome));
  }
  return std::move(bounded.hop);
}

// Other 3xx statuses, such as 300 and 304, are returned as final responses even when they carry a
// Location.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> lease_held(const foundation::OutboundLease& lease) { return foundation::check_outbound_lease(lease); }

// Loops until a hop answers with something other than a redirect, or a step fails. At the top of
// each pass `facts` describes the destination about to be requested.
Result<PinnedResponse> send_raced(const OutboundRequest& request, const PreflightFacts& first,
                                  const OutboundBounds& bounds, foundation::OutboundLease& lease,
                                  const OutboundRace& race) {
  ZORVIK_TRY(lease_held(lease));
  ZORVIK_TRY(check_request_bounds(request, bounds));
  auto url = ZORVIK_TRY(validate_outbound_url(request.url));
  // The whole validated URL is compared, so addresses resolved for one URL cannot serve a request
  // for another.
  if (url != first.url)
    return fail(
        tool_error_new("preflight_binding_mismatch", "request URL does not match the resolved preflight facts"));

  // Not updated in the loop: every redirect is compared with the starting origin, not with the
  // previous hop's.
  const std::string authorised_origin = first.url.origin;
  PinnedResponse out;
  std::uint32_t redirects = 0;
  PreflightFacts facts = first;
  for (;;) {
    ZORVIK_TRY(lease_held(lease));
    // Recorded before the send, so a response reached through two redirects lists three hops.
    out.hops.push_back(facts.url);
    auto hop = ZORVIK_TRY(internal::race_outbound<PinnedHop>(
        lease, race, [&](std::stop_token stop) { return send_one(facts, request, bounds, stop); }));
    ZORVIK_TRY(lease_held(lease));
    if (hop.status < 100 || hop.status > 599)
      return fail(tool_error_new("response_invalid", "response status was outside the HTTP range"));

    if (!is_redirect(hop.status)) {
      ZORVIK_TRY(lease_held(lease));
      out.headers = std::move(hop.headers);
      out.body = std::move(hop.body);
      out.status = hop.status;
      out.final_url = facts.url.canonical_url;
      return out;
    }

    // Tested before the count goes up: a limit of 5 lets five redirects be followed and refuses
    // the sixth.
    if (redirects >= bounds.max_redirects)
      return fail(tool_error_new(bounds.max_redirects == 0 ? "redirect_forbidden" : "too_many_redirects",
                                 "redirect limit reached before following the response"));
    // The loop sends the same method and body again, and only 307 and 308 guarantee that meaning
    // in HTTP; the other redirect statuses may turn a POST into a GET.
    if (request.method != OutboundMethod::get && hop.status != 307 && hop.status != 308)
      return fail(tool_error_new("redirect_method_changed", "credentialed POST/PUT redirects must use 307 or 308"));
    // The views point into hop.headers, which must stay unchanged until the target has been
    // parsed.
    std::vector<std::string_view> locations;
    for (const auto& [name, value] : hop.headers)
      if (name == "location") locations.push_back(value);
    // Two Location headers are refused even when their values are equal.
    if (locations.size() > 1)
      return fail(tool_error_new("response_header_invalid", "response supplied duplicate location headers"));
    if (locations.empty()) return fail(tool_error_new("redirect_invalid", "redirect response omitted Location"));
    ZORVIK_TRY(lease_held(lease));

    const auto current = whatwg_url::parse(facts.url.canonical_url);
    if (!current) return fail(tool_error_new("redirect_invalid", "current URL became invalid"));
    const auto target = whatwg_url::parse(locations.front(), *current);
    if (!target) return fail(tool_error_new("redirect_invalid", "Location URL is invalid"));
    auto next = ZORVIK_TRY(validate_outbound_url(whatwg_url::serialize(*target)));
    if (next.origin != authorised_origin)
      return fail(tool_error_new("redirect_origin_changed", "redirect changed the owner-authorized HTTPS origin"));
    // Resolved afresh although the origin is unchanged; the previous hop's addresses are not
    // carried over.
    auto next_facts = ZORVIK_TRY(internal::preflight_outbound_destination_raced(next, lease, race));
    ZORVIK_TRY(lease_held(lease));
    if (redirects < std::numeric_limits<std::uint32_t>::max()) ++redirects;
    facts = std::move(next_facts);
  }
}

}  // namespace

// This path consults neither the lease nor check_request_bounds, and a redirect comes back as an
// ordinary hop.
Result<PinnedHop> send_pinned_https_request(const PreflightFacts& facts, const OutboundRequest& request,
                                            const OutboundBounds& bounds, std::stop_token stop) {
  return send_one(facts, request, bounds, std::move(stop));
}

// Without a deadline in the race, bounds.time_limit applies to each hop separately: with 15 s and
// five redirects, the six sends alone may take up to 90 s.
Result<PinnedResponse> pinned_request_send(const OutboundRequest& request, const PreflightFacts& facts,
                                           const OutboundBounds& bounds, foundation::OutboundLease& lease,
                                           std::stop_token stop) {
  return send_raced(request, facts, bounds, lease, OutboundRace{std::move(stop), std::nullopt});
}

Result<PinnedResponse> outbound_with_total_deadline(const OutboundRequest& request, const OutboundBounds& bounds,
                                                    foundation::OutboundLease& lease, std::stop_token stop) {
  // A deadline too far to represent never fires.
  const auto now = platform::Clock::now();
  platform::Deadline deadline;
  // Comparing the limit with the room left before the clock's maximum keeps the addition below
  // from overflowing. The deadline is fixed before preflight, so name lookup spends the same
  // allowance as the sends.
  const auto room = platform::Clock::time_point::max() - now;
  if (bounds.time_limit < std::chrono::duration_cast<std::chrono::nanoseconds>(room))
    deadline = now + std::chrono::duration_cast<platform::Clock::duration>(bounds.time_limit);
  const OutboundRace race{std::move(stop), deadline};

  ZORVIK_TRY(lease_held(lease));
  ZORVIK_TRY(check_request_bounds(request, bounds));
  auto url = ZORVIK_TRY(validate_outbound_url(request.url));
  // A race that is already cut ends the call before preflight begins.
  if (auto cut = internal::outbound_cut(lease, race)) return fail(std::move(*cut));
  auto facts = ZORVIK_TRY(internal::preflight_outbound_destination_raced(url, lease, race));
  // Lease, bounds and URL are checked again inside, because send_raced also serves
  // pinned_request_send, which checks nothing itself.
  return send_raced(request, facts, bounds, lease, race);
}

}  // namespace zorvik::web
