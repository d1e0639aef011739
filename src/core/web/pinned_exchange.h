// The pinned exchange: one outbound request sent over a connection that goes only to the
// addresses its preflight found public, with redirects followed only within the first origin
// (each target validated and resolved again), bounded in size and time, and ended at once by the
// emergency stop. The one road of every outbound call to a third party.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/foundation/outbound_lease.h"
#include "core/web/outbound_preflight.h"
#include "core/web/outbound_request.h"
#include "core/web/outbound_url.h"

namespace zorvik::web {

// The refusal of a response longer than the bound, announced or streamed.
inline constexpr std::string_view kResponseTooLarge = "response_too_large";

struct PinnedResponse {
  HeaderList headers;  // the final response's, in order, names in lower case
  std::string body;
  std::uint16_t status = 0;
  std::string final_url;                   // canonical_url of the last destination requested
  std::vector<ValidatedOutboundUrl> hops;  // the first destination, then each redirect target
};

struct PinnedHop {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;
};

// Everything in one: lease, bounds, validation, preflight and the send with its redirects,
// all within `bounds.time_limit` ("timeout" when it passes). `stop` lets the caller abandon it.
Result<PinnedResponse> outbound_with_total_deadline(const OutboundRequest& request, const OutboundBounds& bounds,
                                                    foundation::OutboundLease& lease, std::stop_token stop = {});

// The request to a destination already preflighted; its URL must validate to exactly the
// facts' URL. No time limit of its own beyond each hop's client timeouts.
Result<PinnedResponse> pinned_request_send(const OutboundRequest& request, const PreflightFacts& facts,
                                           const OutboundBounds& bounds, foundation::OutboundLease& lease,
                                           std::stop_token stop = {});

// One request to one destination, no redirects followed, not raced against the stop.
Result<PinnedHop> send_pinned_https_request(const PreflightFacts& facts, const OutboundRequest& request,
                                            const OutboundBounds& bounds, std::stop_token stop = {});

}  // namespace zorvik::web
