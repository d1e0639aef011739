#include "core/web/browser_url.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/unicode.h"
#include "base/whatwg_url.h"
#include "core/web/host_lookup.h"
#include "platform/name_lookup.h"

namespace zorvik::web {

namespace {

bool is_control_or_space(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || unicode::is_white_space(c); }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_local_name(std::string_view host) {
  return host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".local") ||
         ends_with(host, ".internal") || ends_with(host, ".lan");
}

bool is_refused_v4(const std::uint8_t* b) {
  const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  return unspecified || broadcast || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool is_refused_address(const platform::IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6) return is_refused_v4(b.data());
  const bool leading_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (leading_zero && b[10] == 0xFF && b[11] == 0xFF) return is_refused_v4(b.data() + 12);  // IPv4-mapped
  const bool zero_to_14 = leading_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zero_to_14 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;               // fe80::/10
}

// Lower case, brackets and trailing dots removed.
std::string plain_host(std::string_view host) {
  std::string out = unicode::ascii_lower(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

Error refusal(std::string_view message) { return tool_error_new(error_code::invalid_args, message); }

}  // namespace

bool is_refused_browser_host(std::string_view host) {
  if (is_local_name(host)) return true;
  const auto address = platform::parse_ip_literal(host);
  return address && is_refused_address(*address);
}

Result<BrowserUrl> classify_browser_url(std::string_view text) {
  const std::string_view url = unicode::trim_white_space(text);
  if (url.empty()) return fail(refusal("url is empty"));
  if (unicode::count_scalars(url) > kBrowserUrlMaxChars) {
    return fail(refusal("url exceeds " + std::to_string(kBrowserUrlMaxChars) + " characters"));
  }
  for (std::size_t pos = 0; pos < url.size();) {
    if (is_control_or_space(unicode::next_scalar(url, pos))) {
      return fail(refusal("url must not contain whitespace or control characters"));
    }
  }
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
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.empty()) return fail(refusal("url has no host"));
  if (authority.find('@') != std::string_view::npos) {
    return fail(refusal("url must not embed credentials before the host"));
  }
  std::string_view written = authority;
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
  out.host_is_name = !platform::parse_ip_literal(out.host).has_value();
  return out;
}

Result<void> check_resolved_browser_host(const BrowserUrl& url) {
  if (!url.host_is_name) return {};
  auto answer = lookup_host_answer(url.host);
  if (!answer || answer->admitted) return {};
  for (const auto& text : answer->addresses) {
    const auto address = platform::parse_ip_literal(text);
    if (address && is_refused_address(*address)) return fail(refusal(kLocalNetworkRefusal));
  }
  return {};
}

}  // namespace zorvik::web
