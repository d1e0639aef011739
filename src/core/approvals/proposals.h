// The owner's side of the held material calls: the list of pending proposals, the review that
// issues a one-time challenge, the execution after the challenge and the denial. Each decision
// is recorded for the turn that waits on the proposal. Used by the approval commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/approvals/step_up.h"
#include "core/broker/pending_proposals.h"

namespace zorvik::approvals {

// The pending proposals in id order, expired ones purged first; each view carries the card,
// the arguments with their secrets masked, whether generic approval can run the tool, and the review record.
OrderedJson material_approval_list(const ApprovalEnvironment& env = default_approval_environment());

// Opens the review of one proposal: a new challenge replaces any earlier one, and the approval
// prompt counts as open for two hours. An expired proposal is removed and refused.
Result<OrderedJson> material_approval_begin(std::string_view proposal_id,
                                            const ApprovalEnvironment& env = default_approval_environment());

// Consumes the proposal whatever follows; with the current challenge it runs the held call
// after a fresh re-verification. The outcome (result or failure) is recorded for the waiting
// turn and is also the answer.
Result<Json> material_approval_execute(std::string_view proposal_id, std::string_view challenge,
                                       const std::optional<std::string>& confirmation,
                                       const ApprovalEnvironment& env = default_approval_environment());

// Removes and refuses the proposal: {denied: false} when nothing was held under the id.
Result<OrderedJson> material_approval_deny(std::string_view proposal_id);

// Compares two challenges in time that depends only on their lengths.
bool challenges_equal(std::string_view stored, std::string_view given);

}  // namespace zorvik::approvals
