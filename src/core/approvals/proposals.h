// The owner's page over the held material calls: the list of held calls, the review that issues a
// one-time challenge, the approval with that challenge and the denial, each answered as the
// page shows it. The calls, their challenges and decisions are the broker's held calls; these
// only word their answers, of the broker they are given. Used by the approval commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/broker.h"
#include "core/broker/held_calls.h"

namespace zorvik::approvals {

// The held calls in id order, expired ones purged first; each view carries the card, the
// arguments with their secrets masked, whether generic approval can run the tool, and the review
// record.
OrderedJson material_approval_list(const broker::Broker& broker,
                                   const broker::ApprovalEnvironment& env = broker::default_approval_environment());

// Opens the review of one held call: its card, masked arguments, host facts and the challenge.
Result<OrderedJson> material_approval_begin(
    const broker::Broker& broker, std::string_view proposal_id,
    const broker::ApprovalEnvironment& env = broker::default_approval_environment());

// Approves the held call with the review's challenge: the call's result as the page shows it.
Result<Json> material_approval_execute(const broker::Broker& broker, std::string_view proposal_id,
                                       std::string_view challenge, const std::optional<std::string>& confirmation,
                                       const broker::ApprovalEnvironment& env = broker::default_approval_environment());

// Denies the held call: {denied: false} when nothing was held under the id.
Result<OrderedJson> material_approval_deny(const broker::Broker& broker, std::string_view proposal_id);

}  // namespace zorvik::approvals
