#include "core/web/outbound_preflight.h"

#include <algorithm>
#include <cstring>

#include "core/web/host_lookup.h"
#include "core/web/internal/outbound_preflight_raced.h"
#include "core/web/public_address.h"

namespace zorvik::web {

namespace {

std::string ipv6_compressed(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      best_start = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    std::string hex;
    unsigned v = pieces[i];
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
  }
  return out;
}

Error dns_error(std::string_view code, std::string_view message) { return tool_error_new(code, message); }

Result<PreflightFacts> check_answer(const ValidatedOutboundUrl& url, ResolvedAddresses answer) {
  // Both counts are of the answer as given, before duplicates go.
  if (answer.addresses.empty()) return fail(dns_error("dns_resolution", "destination resolved to no addresses"));
  if (answer.addresses.size() > kMaxPreflightAddresses)
    return fail(dns_error("dns_too_many_answers", "destination returned too many DNS addresses"));
  for (auto& a : answer.addresses) a.port = answer.connect_port.value_or(url.port);
  std::sort(answer.addresses.begin(), answer.addresses.end());
  answer.addresses.erase(std::unique(answer.addresses.begin(), answer.addresses.end()), answer.addresses.end());
  if (!answer.admitted) {
    for (const auto& a : answer.addresses)
      if (!is_public_ip(a.ip))
        return fail(
            dns_error("dns_forbidden", "all DNS answers must be public; mixed or private answers are rejected"));
  }
  PreflightFacts facts;
  facts.url = url;
  facts.addresses = std::move(answer.addresses);
  std::vector<std::string> texts;
  texts.reserve(facts.addresses.size());
  for (const auto& a : facts.addresses) texts.push_back(socket_address_text(a));
  std::vector<std::string_view> parts{kResolutionDigestLabel, facts.url.endpoint_sha256};
  parts.insert(parts.end(), texts.begin(), texts.end());
  facts.resolution_sha256 = sha256_parts_hex(parts);
  return facts;
}

Result<PreflightFacts> preflight_dns_raced(const ValidatedOutboundUrl& url, foundation::OutboundLease& lease,
                                           const internal::OutboundRace& race) {
  if (const auto literal = platform::parse_ip_literal(url.host)) {
    if (auto cut = internal::outbound_cut(lease, race)) return fail(std::move(*cut));
    return check_answer(url, ResolvedAddresses{{SocketAddress{*literal, url.port}}, false, std::nullopt});
  }
  auto answer = ZORVIK_TRY(internal::race_outbound<ResolvedAddresses>(
      lease, race, [&](std::stop_token stop) { return resolve_with_timeout(url.host, url.port, stop); }));
  return check_answer(url, std::move(answer));
}

}  // namespace

std::strong_ordering operator<=>(const SocketAddress& a, const SocketAddress& b) {
  if (a.ip.v6 != b.ip.v6) return a.ip.v6 ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t length = a.ip.v6 ? 16 : 4;
  const int bytes = std::memcmp(a.ip.bytes.data(), b.ip.bytes.data(), length);
  if (bytes != 0) return bytes < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.port <=> b.port;
}

bool operator==(const SocketAddress& a, const SocketAddress& b) { return (a <=> b) == 0; }

std::string ip_text(const platform::IpAddress& address) {
  const auto& b = address.bytes;
  if (address.v6) return ipv6_compressed(b);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string socket_address_text(const SocketAddress& address) {
  if (address.ip.v6) return "[" + ip_text(address.ip) + "]:" + std::to_string(address.port);
  return ip_text(address.ip) + ":" + std::to_string(address.port);
}

Result<ResolvedAddresses> resolve_with_timeout(std::string_view host, std::uint16_t port, std::stop_token stop) {
  auto answer = lookup_host_answer(host, std::move(stop));
  if (!answer) {
    if (answer.error() == std::errc::timed_out) return fail(dns_error(kDnsTimeout, "destination resolution timed out"));
    return fail(dns_error("dns_resolution", "destination could not be resolved"));
  }
  ResolvedAddresses out;
  out.admitted = answer->admitted;
  out.connect_port = answer->port;
  for (const auto& text : answer->addresses) {
    auto ip = platform::parse_ip_literal(text);
    if (!ip) return fail(dns_error("dns_resolution", "destination could not be resolved"));
    out.addresses.push_back(SocketAddress{*ip, port});
  }
  return out;
}

Result<PreflightFacts> preflight_destination_dns(const ValidatedOutboundUrl& url, foundation::OutboundLease& lease) {
  return preflight_dns_raced(url, lease, {});
}

Result<PreflightFacts> preflight_outbound_destination(const ValidatedOutboundUrl& url,
                                                      foundation::OutboundLease& lease) {
  return internal::preflight_outbound_destination_raced(url, lease, {});
}

namespace internal {

Result<PreflightFacts> preflight_outbound_destination_raced(const ValidatedOutboundUrl& url,
                                                            foundation::OutboundLease& lease,
                                                            const OutboundRace& race) {
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  auto facts = preflight_dns_raced(url, lease, race);
  // A lease that ended meanwhile outweighs whatever the lookup gave.
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  return facts;
}

}  // namespace internal

}  // namespace zorvik::web
