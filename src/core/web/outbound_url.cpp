#include "core/web/outbound_url.h"

#include <array>
#include <optional>

#include "base/crypto.h"
#include "base/unicode.h"
#include "base/whatwg_url.h"

namespace zorvik::web {

namespace {

constexpr std::string_view kBoundedMessage =
    "URL must be a bounded absolute HTTPS URL without controls or surrounding whitespace";

Error invalid_url(std::string_view message) { return tool_error_new("invalid_url", message); }

bool has_suffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_outbound_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The scheme a text begins with, lower-cased, when it begins with one.
std::optional<std::string> leading_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::size_t p = 0;
  while (p < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[p])) || text[p] == '+' || text[p] == '-' || text[p] == '.'))
    ++p;
  if (p >= text.size() || text[p] != ':') return std::nullopt;
  return unicode::ascii_lower(text.substr(0, p));
}

std::string normalised_host(std::string_view parsed) {
  while (!parsed.empty() && parsed.front() == '[') parsed.remove_prefix(1);
  while (!parsed.empty() && parsed.back() == ']') parsed.remove_suffix(1);
  while (!parsed.empty() && parsed.back() == '.') parsed.remove_suffix(1);
  return unicode::ascii_lower(parsed);
}

}  // namespace

Error make_invalid_error(std::string_view message) { return tool_error_new("invalid", message); }

std::string sha256_parts_hex(std::span<const std::string_view> parts) {
  Sha256Stream stream;
  for (const auto part : parts) {
    std::array<char, 8> length{};
    std::uint64_t n = part.size();
    for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
    stream.update(std::string_view(length.data(), length.size()));
    stream.update(part);
  }
  const auto digest = stream.finish();
  return hex_lower(digest);
}

bool is_forbidden_host(std::string_view host) {
  if (const auto literal = platform::parse_ip_literal(host)) return !is_public_ip(*literal);
  if (host == "localhost" || has_suffix(host, ".localhost")) return true;
  for (const std::string_view suffix : {".local", ".internal", ".lan"})
    if (has_suffix(host, suffix)) return true;
  for (const auto name : kForbiddenServiceNames)
    if (host == name) return true;
  for (const auto domain : kWildcardDnsDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && has_suffix(host, domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

Result<ValidatedOutboundUrl> validate_outbound_url(std::string_view text) {
  // 1. Bounded, trimmed, free of controls (C0, DEL and C1).
  if (text.empty() || text.size() > kOutboundUrlMaxBytes || unicode::trim_white_space(text) != text)
    return fail(invalid_url(kBoundedMessage));
  for (std::size_t pos = 0; pos < text.size();)
    if (is_outbound_control(unicode::next_scalar(text, pos))) return fail(invalid_url(kBoundedMessage));

  // 2. and 3. This reader knows the web schemes only; any other scheme is not HTTPS either.
  auto url = whatwg_url::parse(text);
  if (!url) {
    const auto scheme = leading_scheme(text);
    if (scheme && *scheme != "https") return fail(invalid_url("only HTTPS destinations are allowed"));
    return fail(invalid_url("URL could not be parsed"));
  }
  if (url->scheme != "https") return fail(invalid_url("only HTTPS destinations are allowed"));
  // 4. and 5.
  if (!url->username.empty() || !url->password.empty())
    return fail(
        tool_error_new("url_credentials", "URL userinfo is forbidden; credentials belong in an origin-bound header"));
  if (url->host.empty()) return fail(invalid_url("URL has no host"));

  // 6.
  const std::string host = normalised_host(url->host);
  if (host.empty() || host.size() > 253 || is_forbidden_host(host))
    return fail(tool_error_new("url_forbidden",
                               "destination host is local, private, metadata, wildcard-DNS, or otherwise forbidden"));

  // 7. Only a trailing dot can part the two here: the reader lower-cases, and IPv6 keeps its brackets.
  const bool bracketed = url->host.starts_with('[');
  if (!bracketed && url->host != host) {
    whatwg_url::Url rewritten = *url;
    rewritten.host = host;
    auto reread = whatwg_url::parse(whatwg_url::serialize(rewritten));
    if (!reread || reread->host != host) return fail(invalid_url("URL host is invalid"));
    url->host = host;
  }
  // 8. The reader drops the scheme's default port already, an explicit ":443" included.
  // 9. The fragment goes; the reader gives every URL of a web scheme at least the path "/".
  url->fragment.reset();

  // 10. and 11.
  ValidatedOutboundUrl out;
  out.canonical_url = whatwg_url::serialize(*url);
  if (out.canonical_url.size() > kOutboundUrlMaxBytes)
    return fail(invalid_url("canonical URL exceeds the maximum length"));
  out.origin = whatwg_url::origin(*url);
  // 12.
  out.port = url->port.value_or(443);
  if (out.port == 0) return fail(invalid_url("destination port zero is forbidden"));
  // 13.
  out.host = host;
  for (const auto& segment : url->path) out.path_and_query += "/" + segment;
  if (out.path_and_query.empty()) out.path_and_query = "/";
  if (url->query) out.path_and_query += "?" + *url->query;
  out.endpoint_key = "endpoint_url:" + out.canonical_url;
  const std::string port_text = std::to_string(out.port);
  const std::string_view parts[] = {kEndpointDigestLabel, out.canonical_url, out.origin, out.host, port_text};
  out.endpoint_sha256 = sha256_parts_hex(parts);
  return out;
}

}  // namespace zorvik::web
