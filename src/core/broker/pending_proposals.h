// The material calls held for the owner's decision: the process-wide pending proposal map, the
// decision map through which a decision reaches the waiting turn, and the wait itself. The
// broker's entry files proposals; the approval commands and the turn loop take them out and decide.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/broker.h"
#include "core/broker/internal/dispatch.h"
#include "core/broker/records.h"
#include "platform/runtime.h"

namespace zorvik::broker {

// One held call: the proposal, the invocation it holds back and the current review challenge.
struct PendingProposalEntry {
  MaterialProposal proposal;
  broker::LocalToolInvocation invocation;
  std::optional<std::string> challenge;  // none until a review begins
  std::uint64_t challenge_expires_at_ms = 0;
};

using PendingProposalMap = std::map<std::string, PendingProposalEntry, std::less<>>;

// Exclusive access to the pending proposal map. Hold it only for a lookup, a removal, an insertion
// or a purge: never across a tool effect, an audit, or a wait.
class MaterialProposalGuard {
 public:
  PendingProposalMap& map() { return *map_; }

 private:
  friend MaterialProposalGuard lock_material_proposals();
  MaterialProposalGuard(std::unique_lock<std::mutex> lock, PendingProposalMap* map)
      : lock_(std::move(lock)), map_(map) {}
  std::unique_lock<std::mutex> lock_;
  PendingProposalMap* map_;
};

MaterialProposalGuard lock_material_proposals();

// Takes the entry out of the map; none when it is not there.
std::optional<PendingProposalEntry> remove_material_proposal(MaterialProposalGuard& guard, std::string_view id);

// Removes every entry whose proposal expires before `now_ms` (one expiring exactly then stays).
void purge_expired_proposals(MaterialProposalGuard& guard, std::uint64_t now_ms);

// Purges the expired entries, then files the proposal with its held invocation under the
// proposal id, without a challenge; an entry already under that id is replaced.
void file_pending_proposal(const MaterialProposal& proposal, const broker::LocalToolInvocation& invocation,
                           std::uint64_t now_ms);

// The owner's decision on one proposal as the waiting turn receives it.
struct MaterialDecisionExecuted {
  CallResult result;
};
struct MaterialDecisionFailed {
  Error error;
};
struct MaterialDecisionDenied {};
using MaterialDecision = std::variant<MaterialDecisionExecuted, MaterialDecisionFailed, MaterialDecisionDenied>;

using DecisionNotifier = std::shared_ptr<platform::Watch<std::uint64_t>>;

// Records the decision (replacing an earlier one) and wakes every waiter of the id.
void record_material_decision(std::string_view id, MaterialDecision decision);
// The notifier of the id, creating its slot when missing.
DecisionNotifier subscribe_material_decision(std::string_view id);
// A copy of the recorded decision; the slot keeps it.
std::optional<MaterialDecision> peek_material_decision(std::string_view id);
// Removes the id's slot; the waiting turn calls it when it stops waiting.
void forget_material_decision(std::string_view id);

struct AwaitedDecision {
  std::optional<MaterialDecision> decision;
  bool timed_out = false;  // with no decision: the deadline passed rather than the cancel
};

// Waits for the decision on the id until the deadline or the cancel. A decision recorded before
// the wait begins, or between a look and the wait, is never missed.
AwaitedDecision await_material_decision(std::string_view id, platform::Clock::time_point deadline,
                                        std::stop_token cancel);

}  // namespace zorvik::broker
