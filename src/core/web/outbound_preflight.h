// The destination preflight: a validated host resolved, under the emergency stop, to addresses
// that are all public, which then are the only ones its request may connect to.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/foundation/outbound_lease.h"
#include "core/web/outbound_url.h"
#include "platform/name_lookup.h"

namespace zorvik::web {

inline constexpr std::size_t kMaxPreflightAddresses = 32;

struct SocketAddress {
  platform::IpAddress ip;  // IPv6 with flow label and scope id 0
  std::uint16_t port = 0;
};
// IPv4 before IPv6; then the address bytes in network order; then the port.
std::strong_ordering operator<=>(const SocketAddress& a, const SocketAddress& b);
bool operator==(const SocketAddress& a, const SocketAddress& b);
// "1.2.3.4:443" or "[2001:db8::1]:443" (compressed, lower case).
std::string socket_address_text(const SocketAddress& address);
// The address alone, without brackets or port.
std::string ip_text(const platform::IpAddress& address);

struct PreflightFacts {
  ValidatedOutboundUrl url;
  std::vector<SocketAddress> addresses;  // 1 to 32, sorted, no duplicates, each with the URL's port
                                         // (or the port the tests' table names)
  std::string resolution_sha256;
  bool operator==(const PreflightFacts&) const = default;
};

struct ResolvedAddresses {
  std::vector<SocketAddress> addresses;       // in the resolver's order, each with the port asked
  bool admitted = false;                      // the tests' table vouches for them (never in the program)
  std::optional<std::uint16_t> connect_port;  // the tests' table moves the connection (never in the program)
};

// The system's resolver for (host, port), at most 3 s: "dns_timeout" or "dns_resolution".
inline constexpr std::string_view kDnsTimeout = "dns_timeout";
Result<ResolvedAddresses> resolve_with_timeout(std::string_view host, std::uint16_t port, std::stop_token stop = {});

// The lease is checked before and after; the lookup races the stop's watch, which wins ties.
// Refusals: "halted", "approval_pending", "lease_expired", "dns_timeout", "dns_resolution",
// "dns_too_many_answers", "dns_forbidden".
Result<PreflightFacts> preflight_outbound_destination(const ValidatedOutboundUrl& url,
                                                      foundation::OutboundLease& lease);
// The race between the watch and the lookup, with the checks of the answer.
Result<PreflightFacts> preflight_destination_dns(const ValidatedOutboundUrl& url, foundation::OutboundLease& lease);

}  // namespace zorvik::web
