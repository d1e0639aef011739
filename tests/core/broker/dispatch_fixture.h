// Shared pieces of the tests that run calls through the dispatch: the host context of a test
// home (its grant, pin and ledger, every catalogue capability granted) and the owner's exact
// approval of a held material call.
#pragma once

#include <cstdint>
#include <string>

#include "core/authority/standing_grant.h"
#include "core/broker/internal/dispatch.h"
#include "core/broker/records.h"
#include "core/ledger/ledger_store.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::broker {

// A context bound to session "broker-session-1", turn "turn-1", sequence 1, authenticated a
// second before `now_ms` and valid 200 s after it, privacy key of nines.
BrokerHostContext test_host_context(const authority::StandingGrantRecord& grant, std::string_view device_id,
                                    toolkit::HostPin pin, ledger::LocalToolLedger ledger, std::uint64_t now_ms);

// The owner's confirmation of exactly `approved` (the held call with its approval reference),
// given a second before `now_ms`.
ApprovedMaterialAction approve_exactly(const BrokerHostContext& context, const MaterialProposal& proposal,
                                       const broker::LocalToolInvocation& approved, std::uint64_t now_ms);

}  // namespace zorvik::broker
