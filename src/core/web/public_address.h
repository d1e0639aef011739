// What counts as a public address: the one table every reach outside this machine is judged by,
// whether a URL a browser is sent to, an address the browser's proxy connects to, or an outbound
// HTTPS destination. Rules that judged the same address differently let a page reach by one road
// what another road refuses.
#pragma once

#include "platform/name_lookup.h"

namespace zorvik::web {

// Public unicast: none of the special-purpose IPv4 ranges (this network, private, shared address
// space, loopback, link-local, IETF protocol assignments, documentation, the retired relay
// anycast, benchmarking, multicast, reserved and broadcast); IPv6 only inside 2000::/3 minus the
// documentation, 6to4, Teredo-and-friends and the newer documentation ranges, so that loopback,
// unique-local, link-local, multicast, NAT64 and the IPv4-compatible forms are all refused;
// IPv4-mapped addresses are judged by their IPv4 part.
bool is_public_ip(const platform::IpAddress& address);

}  // namespace zorvik::web
