// The one gate of every outside HTTPS destination: a URL text becomes the canonical record in
// which the destination is requested, compared and bound, or is refused. Also the length-prefixed
// digest it and the resolution record use; resolved addresses are judged by public_address.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/web/public_address.h"
#include "platform/name_lookup.h"

namespace zorvik::web {

inline constexpr std::size_t kOutboundUrlMaxBytes = 2048;

// The fixed texts of the outbound rules, chosen here once.
//
// Domain separation of the two digests: each names what its digest covers and its version, so
// that an endpoint digest can never equal a resolution digest, and a later change of either
// layout changes every digest. They are never shown and never change within a version.
inline constexpr std::string_view kEndpointDigestLabel = "zorvik:endpoint:v001";      // 20 characters
inline constexpr std::string_view kResolutionDigestLabel = "zorvik:resolution:v001";  // 22 characters
static_assert(kEndpointDigestLabel.size() == 20 && kResolutionDigestLabel.size() == 22);

// Names that lead to a machine's own cloud or cluster control plane whatever they resolve to:
// the instance-metadata alias of one cloud, the metadata host names of two clouds, and the
// in-cluster name of a container orchestrator's API service, short and with its service suffix.
inline constexpr std::string_view kForbiddenServiceNames[] = {"instance-data", "instance-data.ec2.internal",
                                                              "metadata.google.internal", "kubernetes.default",
                                                              "kubernetes.default.svc"};

// Public wildcard-DNS services: any name under them resolves to the address written inside the
// name, so they would turn a public-looking name into a private destination.
inline constexpr std::string_view kWildcardDnsDomains[] = {"nip.io", "sslip.io", "xip.io", "traefik.me", "backname.io"};

struct ValidatedOutboundUrl {
  std::string canonical_url;   // 1 to 2048 bytes: https, no userinfo, no fragment, no ":443"
  std::string origin;          // "https://" host [":" port], IPv6 in brackets, ":443" left out
  std::string host;            // lower case, Punycode, no brackets, no trailing dots
  std::string path_and_query;  // at least "/"; "?" and the query when there is one
  std::string endpoint_key;    // "endpoint_url:" + canonical_url
  std::string endpoint_sha256;
  std::uint16_t port = 443;  // never 0
  bool operator==(const ValidatedOutboundUrl&) const = default;
};

// Refusals: "invalid_url", "url_credentials" or "url_forbidden"; pure, no resolution.
Result<ValidatedOutboundUrl> validate_outbound_url(std::string_view text);

// `host` as step 6 of the validation leaves it (lower case, no brackets, no trailing dot).
bool is_forbidden_host(std::string_view host);

// Lowercase hex SHA-256 over each part as its length (64-bit big-endian) followed by its bytes.
std::string sha256_parts_hex(std::span<const std::string_view> parts);

// {"invalid", message}.
Error make_invalid_error(std::string_view message);

}  // namespace zorvik::web
