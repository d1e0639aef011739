/*
 * Turns an endpoint record into a capped JSON result for one page. execute_web_fetch runs
 * fetch_page in a blocking section; that takes the outbound lease, validates the URL again, sends
 * the request through the pinned exchange and gives the response to web_fetch_result, which
 * decodes, strips, scans and builds the record. The cap comes last, so the scan sees the whole
 * stripped text, not the shortened one. The endpoint record can also be written as JSON and read
 * back.
 */
#include "core/web/web_fetch.h"

#include <array>
#include <exception>
#include <functional>
#include <utility>

#include "base/unicode.h"
#include "core/foundation/safety.h"
#include "core/foundation/safety_report.h"
#include "platform/runtime.h"

namespace zorvik::web {

namespace {

// An opener is only the start of a tag, without its ">", so tags with attributes match too.
// Closers must be written in lower case, because find_block_closer folds the text and not the
// closer.
struct StrippedBlock {
  std::string_view opener;
  std::string_view closer;
};

// Openers are matched exactly, so a mixed-case "<Script" stays in the text.
constexpr std::array<StrippedBlock, 7> kStrippedBlocks = {{{"<script", "</script>"},
                                                           {"<SCRIPT", "</script>"},
                                                           {"<style", "</style>"},
                                                           {"<STYLE", "</style>"},
                                                           {"<svg", "</svg>"},
                                                           {"<SVG", "</svg>"},
                                                           {"<!--", "-->"}}};

char fetch_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `closer` is lower case and starts with a byte that has no case.
std::size_t find_block_closer(std::string_view text, std::string_view closer, std::size_t from) {
  // Tested first because the unsigned subtraction below would wrap for a text shorter than the
  // closer. `from` must not be past the end of the text.
  if (text.size() - from < closer.size()) return std::string_view::npos;
  const std::size_t last = text.size() - closer.size();
  for (std::size_t at = text.find(closer[0], from); at != std::string_view::npos && at <= last;
       at = text.find(closer[0], at + 1)) {
    // The first byte is already matched by find, and `last` keeps at + i inside the text.
    std::size_t i = 1;
    while (i < closer.size() && fetch_ascii_lower(text[at + i]) == closer[i]) ++i;
    if (i == closer.size()) return at;
  }
  return std::string_view::npos;
}

const StrippedBlock* block_opening_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  for (const auto& block : kStrippedBlocks) {
    if (rest.starts_with(block.opener)) return &block;
  }
  return nullptr;
}

Result<void> fetch_lease_held(const foundation::OutboundLease& lease) {
  return foundation::check_outbound_lease(lease);
}

OutboundBounds fetch_bounds() {
  OutboundBounds bounds;
  bounds.time_limit = kFetchTimeLimit;
  bounds.max_request_body = 0;
  bounds.max_response_body = kFetchMaxBody;
  bounds.max_header_bytes = 32'768;
  bounds.max_request_headers = 32;
  bounds.max_response_headers = 64;
  bounds.max_redirects = kFetchMaxRedirects;
  return bounds;
}

Result<OrderedJson> fetch_page(const FetchEndpoint& endpoint, const std::optional<std::string>& tenant_id) {
  // Held until this function returns, so the same lease covers the send, the scan and the building
  // of the record.
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  // Checked again here: the record came from the broker, but what is sent is decided here.
  auto checked = ZORVIK_TRY(canonical_fetch_endpoint(endpoint.canonical_url));
  OutboundRequest request = outbound_body_raw(checked.canonical_url);
  request.headers = {{"Accept", std::string(kFetchAccept)}, {"User-Agent", std::string(kFetchUserAgent)}};
  ZORVIK_TRY(fetch_lease_held(lease));
  auto response = ZORVIK_TRY(outbound_with_total_deadline(request, fetch_bounds(), lease));
  ZORVIK_TRY(fetch_lease_held(lease));
  return web_fetch_result(checked, response, lease, tenant_id);
}

}  // namespace

Result<FetchEndpoint> canonical_fetch_endpoint(std::string_view url) {
  auto validated = ZORVIK_TRY(validate_outbound_url(url));
  // The values follow FetchEndpoint's member order. The first six members are all strings, so
  // swapping two of them would still compile.
  return FetchEndpoint{std::move(validated.canonical_url),
                       std::move(validated.origin),
                       std::move(validated.host),
                       std::move(validated.endpoint_key),
                       std::string(kFetchAction),
                       std::move(validated.endpoint_sha256),
                       validated.port};
}

// read_fetch_endpoint expects exactly seven fields and compares them all, so a field added here
// must be counted there.
OrderedJson fetch_endpoint_json(const FetchEndpoint& endpoint) {
  OrderedJson out;
  out["canonical_url"] = endpoint.canonical_url;
  out["origin"] = endpoint.origin;
  out["host"] = endpoint.host;
  out["endpoint_key"] = endpoint.endpoint_key;
  out["action"] = endpoint.action;
  out["endpoint_sha256"] = endpoint.endpoint_sha256;
  out["port"] = endpoint.port;
  return out;
}

Result<FetchEndpoint> read_fetch_endpoint(const Json& value) {
  // One error for every mismatch: a URL that fails validation is reported as a bad record, not as
  // a refused URL.
  const auto defect = [] {
    return fail(tool_error_new("internal_error", "the web fetch endpoint record does not match its URL"));
  };
  if (!value.is_object() || value.size() != 7) return defect();
  const auto url = value.find("canonical_url");
  if (url == value.end() || !url->is_string()) return defect();
  auto endpoint = canonical_fetch_endpoint(url->get<std::string>());
  if (!endpoint) return defect();
  // The record must be exactly the one its URL gives: nothing in it may have been changed.
  if (Json(fetch_endpoint_json(*endpoint)) != value) return defect();
  return std::move(*endpoint);
}

// Copies the text between blocks in one forward pass. `at` marks the start of what is not yet
// handled, and `open` runs ahead to the next "<" that begins a block, so ordinary tags such as
// "<p>" are kept. For example, "a<script>x</SCRIPT>b" gives "ab".
std::string strip_html_to_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const StrippedBlock* block = nullptr;
    std::size_t open = at;
    while ((open = text.find('<', open)) != std::string_view::npos) {
      if ((block = block_opening_at(text, open)) != nullptr) break;
      ++open;
    }
    if (block == nullptr) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    // The search starts at the opener itself, so "<!-->" is a complete comment: its closer is
    // found two bytes in.
    const std::size_t close = find_block_closer(text, block->closer, open);
    if (close == std::string_view::npos) break;  // an unclosed block takes the rest
    at = close + block->closer.size();
  }
  return out;
}

Result<OrderedJson> web_fetch_result(const FetchEndpoint& endpoint, const PinnedResponse& response,
                                     const foundation::OutboundLease& lease,
                                     const std::optional<std::string>& tenant_id) {
  ZORVIK_TRY(fetch_lease_held(lease));
  const std::optional<std::string> content_type = find_header_value(response.headers, "content-type");
  // Made valid UTF-8 whatever the content type says, so that stripping, counting and scanning all
  // work on the same well-formed text.
  const std::string decoded = unicode::to_valid_utf8(response.body);
  std::string content = strip_html_to_text(decoded);
  const std::size_t decoded_chars = unicode::count_scalars(decoded);
  const std::size_t content_chars = unicode::count_scalars(content);
  // Counted in Unicode scalars, not bytes; the comparison keeps the unsigned difference from
  // wrapping. Text cut later by cap_fetch_result is not included.
  const std::size_t stripped_chars = decoded_chars > content_chars ? decoded_chars - content_chars : 0;

  ZORVIK_TRY(fetch_lease_held(lease));
  // A flagged page is still returned; the report goes into its safety field and into the audit.
  const foundation::ScanReport report = foundation::scan_prompt_injection(content, "web_fetch");
  if (report.flagged) {
    ZORVIK_TRY(fetch_lease_held(lease));
    foundation::audit_safety_scan(tenant_id, report, "web_fetch", "web_fetch");
  }
  ZORVIK_TRY(fetch_lease_held(lease));

  Json safety = Json::object();
  foundation::write_safety_field(safety, report);
  OrderedJson out;
  out["url"] = endpoint.canonical_url;
  out["final_url"] = response.final_url;
  out["status"] = response.status;
  out["content_type"] = content_type ? OrderedJson(*content_type) : OrderedJson(nullptr);
  out["content_chars"] = content_chars;
  out["content"] = std::move(content);
  out["safety"] = OrderedJson(safety["safety"]);
  out["stripped_chars"] = stripped_chars;
  return out;
}

namespace {

// Looked up again after every change of the object: adding a key may move its members.
std::string* fetch_content_text(OrderedJson& result) {
  const auto content = result.find("content");
  return content != result.end() && content->is_string() ? &content->get_ref<std::string&>() : nullptr;
}

}  // namespace

// Only the content is cut. When the other fields alone are over the cap, the loop ends with empty
// content and the record stays over it.
void cap_fetch_result(OrderedJson& result) {
  std::string* text = fetch_content_text(result);
  if (text == nullptr) return;
  // The written text without the content's bytes is a floor under every later writing: while
  // that floor plus the content's own bytes is over the cap, a writing would be over it too, so
  // those passes cut without writing the whole value again.
  std::size_t floor = 0;
  {
    // The content is swapped out and its count set to a single digit while the rest is measured,
    // so the floor cannot come out too high. Both are put back before the loop starts.
    std::string held;
    held.swap(*text);
    const auto chars = result.find("content_chars");
    OrderedJson counted;
    if (chars != result.end()) {
      counted = std::move(*chars);
      *chars = 0;
    }
    floor = json_text(result).size();
    if (chars != result.end()) *chars = std::move(counted);
    text->swap(held);
  }
  // Escaping can make the written content longer than its bytes, so the floor test alone may stop
  // too early; the real size decides here.
  while (json_text(result).size() > kFetchResultMaxBytes) {
    if (text->empty()) return;
    // Strictly shorter on every pass, so the passes end.
    do {
      // With ASCII content of 40,000 bytes and a floor of 600, the first cut leaves 30,000, still
      // over 24,576 with the floor, and the second leaves 22,500, which is then written out and
      // measured. A single byte is cut to nothing, so the loop cannot stall.
      text->resize(unicode::cut_at_byte_limit(*text, text->size() * 3 / 4).size());
    } while (!text->empty() && floor + text->size() > kFetchResultMaxBytes);
    result["content_chars"] = unicode::count_scalars(*text);
    text = fetch_content_text(result);
  }
}

Result<OrderedJson> execute_web_fetch(const FetchEndpoint& endpoint, const std::optional<std::string>& tenant_id) {
  // Blocking work: moved to the blocking pool when called from a shared worker.
  auto fetched = platform::run_blocking_section<Result<OrderedJson>>("web.fetch", [&]() -> Result<OrderedJson> {
    // Caught inside the section, so an exception becomes an ordinary error result instead of
    // leaving the blocking call.
    try {
      return fetch_page(endpoint, tenant_id);
    } catch (const std::exception& e) {
      return fail(
          tool_error_with_message("runtime_failed", std::string("web.fetch ended without an answer: ") + e.what()));
    }
  });
  // There are two layers: the outer one is empty when the section gave no answer, and the inner
  // one holds the fetch's own error, which is passed on unchanged.
  if (!fetched) return fail(tool_error_new("runtime_failed", "web.fetch ended without an answer"));
  if (!*fetched) return fail(fetched->error());
  OrderedJson result = std::move(**fetched);
  cap_fetch_result(result);
  return result;
}

}  // namespace zorvik::web
