// The preflight within a longer operation: its waits also end at that operation's deadline
// or when its caller stops.
#pragma once

#include "core/web/internal/outbound_race.h"
#include "core/web/outbound_preflight.h"

namespace zorvik::web::internal {

Result<PreflightFacts> preflight_outbound_destination_raced(const ValidatedOutboundUrl& url,
                                                            foundation::OutboundLease& lease, const OutboundRace& race);

}  // namespace zorvik::web::internal
