/*
 * Decides whether a browser may be sent to a URL, in two steps. classify_browser_url works on the
 * text alone and judges the host twice, as written and as the WHATWG parser reads it.
 * check_resolved_browser_host takes the BrowserUrl that step produced and, when its host is a
 * name, looks it up and judges the addresses. Both steps refuse local targets with the same
 * message.
 */
#include "core/web/browser_url.h"

#include <optional>

#include "base/unicode.h"
#include "base/whatwg_url.h"
#include "core/web/host_lookup.h"
#include "core/web/outbound_url.h"
#include "core/web/public_address.h"
#include "platform/name_lookup.h"

namespace zorvik::web {

namespace {

// Covers the C0 controls, DEL and the C1 range up to 0x9F, besides Unicode white space.
bool is_control_or_space(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || unicode::is_white_space(c); }

// Lower case, brackets and trailing dots removed.
std::string plain_host(std::string_view host) {
  // "LOCALHOST." becomes "localhost" and "[::1]" becomes "::1", the form is_refused_browser_host
  // expects.
  std::string out = unicode::ascii_lower(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

Error refusal(std::string_view message) { return tool_error_new(error_code::invalid_args, message); }

}  // namespace

bool is_refused_browser_host(std::string_view host) { return is_forbidden_host(host); }

Result<BrowserUrl> classify_browser_url(std::string_view text) {
  const std::string_view url = unicode::trim_white_space(text);
  if (url.empty()) return fail(refusal("url is empty"));
  // Counts characters, not bytes, so a URL with non-ASCII text may be longer than 2048 bytes.
  if (unicode::count_scalars(url) > kBrowserUrlMaxChars) {
    return fail(refusal("url exceeds " + std::to_string(kBrowserUrlMaxChars) + " characters"));
  }
  for (std::size_t pos = 0; pos < url.size();) {
    if (is_control_or_space(unicode::next_scalar(url, pos))) {
      return fail(refusal("url must not contain whitespace or control characters"));
    }
  }
  // ASCII lowering keeps the length in bytes, so the offset found in this copy also fits `url`,
  // whose letter case is kept.
  const std::string lowered = unicode::ascii_lower(url);
  std::size_t rest = 0;
  if (lowered.starts_with("http://")) {
    rest = 7;
  } else if (lowered.starts_with("https://")) {
    rest = 8;
  } else {
    return fail(refusal("url must start with http:// or https://"));
  }
  const std::string_view after = url.substr(rest);
  // The authority ends at the first "/", "?" or "#"; with none of them it runs to the end of the
  // text.
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.empty()) return fail(refusal("url has no host"));
  if (authority.find('@') != std::string_view::npos) {
    return fail(refusal("url must not embed credentials before the host"));
  }
  std::string_view written = authority;
  // An IPv6 address contains colons, so the port can only be cut after the bracket: "[::1]:8080"
  // gives "[::1]". Without a closing bracket the whole text is kept.
  if (written.front() == '[') {
    const auto close = written.find(']');
    written = written.substr(0, close == std::string_view::npos ? written.size() : close + 1);
  } else {
    written = written.substr(0, written.find(':'));
  }
  // Only a port, or only dots: nothing a browser could be sent to.
  const std::string written_host = plain_host(written);
  if (written_host.empty()) return fail(refusal("url has no host"));
  if (is_refused_browser_host(written_host)) return fail(refusal(kLocalNetworkRefusal));

  // The browser reads the host by the WHATWG rules: numbers in other forms become the IPv4
  // address they stand for, and percent-escapes are decoded. A URL those rules reject is refused,
  // since what the browser would make of it cannot be told here.
  const auto parsed = whatwg_url::parse(url);
  if (!parsed) return fail(refusal("url is not a valid URL"));
  if (parsed->host.empty()) return fail(refusal("url has no host"));
  BrowserUrl out;
  out.url = std::string(url);
  out.host = plain_host(parsed->host);
  if (is_refused_browser_host(out.host)) return fail(refusal(kLocalNetworkRefusal));
  // False for an address literal, which has been judged by now; check_resolved_browser_host then
  // skips the lookup.
  out.host_is_name = !platform::parse_ip_literal(out.host).has_value();
  return out;
}

Result<void> check_resolved_browser_host(const BrowserUrl& url) {
  if (!url.host_is_name) return {};
  auto answer = lookup_host_answer(url.host);
  if (!answer || answer->admitted) return {};
  for (const auto& text : answer->addresses) {
    const auto address = platform::parse_ip_literal(text);
    if (address && !is_public_ip(*address)) return fail(refusal(kLocalNetworkRefusal));
  }
  return {};
}

}  // namespace zorvik::web
