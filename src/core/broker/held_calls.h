// The material calls held for the owner's decision, with their one owner: `HeldCalls` keeps each
// held call, its review challenge, the decision on it and the wait for that decision as private
// state, and changes them only through its verbs: `hold` (the broker's entry files a call it held
// back), `decide` (the owner approves it with the review's challenge and a confirmation, and the
// call runs through the broker's approved road, or denies it), `await` (the held call's turn waits
// for the decision until a deadline or its stop, and withdraws the call when it gives up) and
// `auto_decide` (the turn runs the call under the owner's standing auto-approval of its tool).
// A call is decided at most once: whoever claims it first decides it, every later decision finds
// it gone. Used by the broker's entry, the approval commands and the turns' services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/broker.h"
#include "core/broker/material_proposal.h"
#include "core/broker/records.h"
#include "core/broker/tool_routing.h"
#include "platform/runtime.h"

namespace zorvik::broker {

// The codes of a held call that is gone: nothing is held under the id, or it expired unreviewed.
inline constexpr std::string_view kApprovalNotFound = "approval_not_found";
inline constexpr std::string_view kApprovalExpired = "approval_expired";

// One held call: the proposal, the invocation it holds back and the current review challenge.
struct PendingProposalEntry {
  MaterialProposal proposal;
  broker::LocalToolInvocation invocation;
  std::optional<std::string> challenge;  // none until a review begins
  std::uint64_t challenge_expires_at_ms = 0;
};

// What a decision reads from outside: the wall clock (Unix ms). Tests put a frozen clock in its
// place. An approved call runs the tools of the broker that holds it.
struct ApprovalEnvironment {
  std::function<std::uint64_t()> now_ms;
};
const ApprovalEnvironment& default_approval_environment();

// The owner's decision on one held call as its turn receives it.
struct MaterialDecisionExecuted {
  CallResult result;
};
struct MaterialDecisionFailed {
  Error error;
};
struct MaterialDecisionDenied {};
using MaterialDecision = std::variant<MaterialDecisionExecuted, MaterialDecisionFailed, MaterialDecisionDenied>;

// The owner's verdict: an approval with the challenge of the review and the confirmation the owner
// gave ("always", "composer", "voice", or anything else for the card), or a denial.
struct Approval {
  std::string_view challenge;
  std::optional<std::string> confirmation;
};
struct Denial {};
using Verdict = std::variant<Approval, Denial>;

// The auto-decision: the call ran (or failed) under the standing auto-approval, or the tool has
// none (any more) and the call stays held for the owner.
struct LeftToOwner {};
using AutoDecision = std::variant<MaterialDecisionExecuted, MaterialDecisionFailed, LeftToOwner>;

struct AwaitedDecision {
  std::optional<MaterialDecision> decision;
  bool timed_out = false;  // with no decision: the deadline passed rather than the stop
};

// A held call as the owner's list shows it.
struct HeldCallView {
  std::string id;
  MaterialProposal proposal;
  Json arguments;  // as held; the page masks the secret ones
};

// The review the owner opened: the call and the one-time challenge that approves it.
struct HeldCallReview {
  MaterialProposal proposal;
  Json arguments;
  std::string challenge;  // the caller wipes it once shown
  std::uint64_t challenge_expires_at_ms = 0;
};

// The standing auto-approval of a tool, asked when a call of it is auto-decided.
using StandingApproval = std::function<bool(std::string_view tool_name)>;

// The confirmation kind the audit names for a call run under the standing auto-approval.
inline constexpr std::string_view kStandingAutoApproval = "owner_standing_auto_approval";

class HeldCalls {
 public:
  // The held calls of `broker`, whose table an approved call runs; made by the broker itself.
  explicit HeldCalls(const Broker& broker) : broker_(broker) {}
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  // Purges the expired calls, then holds the call under its proposal id, without a challenge; a
  // call already held under that id is replaced.
  void hold(const MaterialProposal& proposal, const LocalToolInvocation& invocation, std::uint64_t now_ms);

  // The calls still held in id order, the expired ones purged first (one expiring exactly at
  // `now_ms` stays); a call being decided is no longer listed.
  std::vector<HeldCallView> list(std::uint64_t now_ms);

  // The held call of a broker session's step, after the expired calls were purged; it stays held.
  std::optional<HeldCall> find(std::string_view broker_session_id, std::uint32_t sequence, std::uint64_t now_ms);

  // Opens the owner's review of one call: a new challenge replaces any earlier one, and the
  // approval prompt counts as open for two hours. An expired call is removed and refused
  // ("approval_expired"; its turn learns of it at its own deadline).
  Result<HeldCallReview> review(std::string_view id, const ApprovalEnvironment& env);

  // The owner's decision. An approval takes the call whatever follows; with the review's current
  // challenge it runs the call through the broker's approved road after a fresh re-verification
  // and answers its result, else "approval_challenge_invalid". A denial answers Denied; the
  // denial stands even when its audit line fails, which is then the answer. "approval_not_found"
  // when nothing is held under the id (another decision took it first). The outcome is recorded
  // for the waiting turn; the approval prompt is closed either way.
  Result<MaterialDecision> decide(std::string_view id, const Verdict& verdict, const ApprovalEnvironment& env);

  // Waits for the decision on the id until the deadline or the stop; a decision made before the
  // wait begins is never missed. Giving up withdraws the call (audited as "proposal_expired" or
  // "turn_cancelled"); a decision that is already running the call is waited for past the
  // deadline, and one still running when the stop comes is dropped once it ends. The id's state
  // is gone when the wait returns.
  AwaitedDecision await(std::string_view id, platform::Clock::time_point deadline, std::stop_token stop);

  // Runs the held call without review or challenge when `standing` still approves its tool, after
  // a fresh re-verification; else the call stays held (LeftToOwner), as it does when the owner's
  // decision came first. The caller is the call's turn, which takes the outcome here: after a run
  // nothing is left to await. "approval_not_found" when nothing is known under the id.
  AutoDecision auto_decide(std::string_view id, const StandingApproval& standing, const ApprovalEnvironment& env);

 private:
  struct Slot {
    std::optional<PendingProposalEntry> held;  // until a decision claims it or it is withdrawn
    bool deciding = false;                     // a decision claimed the call and runs it
    bool abandoned = false;                    // its turn stopped waiting meanwhile
    std::optional<MaterialDecision> decision;  // until the waiting turn takes it
  };
  friend class HeldCallsTestAccess;

  void purge_expired_locked(std::uint64_t now_ms);
  // Takes the held call out for a decision, marking the id as being decided.
  std::optional<PendingProposalEntry> claim(std::string_view id);
  // Ends a claimed decision: records the outcome for the waiting turn, or drops the id when there
  // is none to record or the turn stopped waiting; wakes the waiters.
  void settle(std::string_view id, std::optional<MaterialDecision> decision);

  const Broker& broker_;
  std::mutex mutex_;  // held for a lookup or a change alone: never across an effect, an audit or a wait
  std::map<std::string, Slot, std::less<>> slots_;
  platform::Watch<std::uint64_t> changed_{0};  // every decision and withdrawal publishes a new version
};

// Compares two challenges in time that depends only on their lengths.
bool challenges_equal(std::string_view stored, std::string_view given);

// The key of a call's approval prompt in the input latch: only its own review opens and closes it.
std::string material_approval_prompt_key(std::string_view proposal_id);

}  // namespace zorvik::broker

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::broker::test_seams {

// A copy of the call held under the id in `calls` (challenge included), or none.
std::optional<PendingProposalEntry> held_entry(HeldCalls& calls, std::string_view id);
// Changes the held call in place; false when none is held under the id.
bool change_held_entry(HeldCalls& calls, std::string_view id, const std::function<void(PendingProposalEntry&)>& change);
// The decision recorded for the id that its turn has not taken yet, or none.
std::optional<MaterialDecision> recorded_decision(HeldCalls& calls, std::string_view id);
// Forgets every held call and decision of `calls`.
void clear_held_calls(HeldCalls& calls);

}  // namespace zorvik::broker::test_seams
#endif
