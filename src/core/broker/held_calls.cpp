/*
 * Keeps material tool calls in one mutex-guarded map until they are approved, denied, run under a
 * standing approval or lapse. A call enters through hold; review gives it a challenge, and decide
 * claims it, checks that challenge, runs or denies the call and settles the outcome, which await
 * hands to the turn. auto_decide uses the same claim and settle steps but returns the outcome
 * directly. Claiming empties the slot under the lock, so two deciders cannot both get the call.
 * Audits, prompts and tool runs happen with the lock released.
 */
#include "core/broker/held_calls.h"

#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/authority/owner_confirmation.h"
#include "core/broker/internal/step_up.h"
#include "core/foundation/desktop_stage.h"
#include "core/foundation/input_halt.h"

namespace zorvik::broker {

namespace {

constexpr std::size_t kChallengeBytes = 24;

Error not_found() {
  return tool_error_new(kApprovalNotFound, "That material proposal is missing, consumed, or expired.");
}

// What the waiting turn learns of a refused challenge, and what the owner is answered.
Error challenge_invalid_for_turn() {
  return tool_error_new("approval_challenge_invalid",
                        "The approval challenge was missing, expired, or already consumed.");
}
Error challenge_invalid() {
  return tool_error_new("approval_challenge_invalid",
                        "The material approval challenge is missing, expired, or already consumed.");
}

MaterialDecision decision_of(Result<CallResult> ran) {
  if (!ran) return MaterialDecisionFailed{std::move(ran.error())};
  return MaterialDecisionExecuted{std::move(*ran)};
}

}  // namespace

const ApprovalEnvironment& default_approval_environment() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const auto* env = new ApprovalEnvironment{now_unix_ms};
  return *env;
}

bool challenges_equal(std::string_view stored, std::string_view given) {
  const std::size_t longer = stored.size() > given.size() ? stored.size() : given.size();
  // The length difference has to count because missing bytes read as 0: "ab" against "ab" plus a
  // zero byte matches at every position, and only 2 xor 3 = 1 makes them unequal.
  std::size_t difference = stored.size() ^ given.size();
  for (std::size_t i = 0; i < longer; ++i) {
    const unsigned char a = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
    const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    // Differences accumulate without an early exit, so the time taken does not tell how many
    // leading characters matched.
    difference |= static_cast<std::size_t>(a ^ b);
  }
  return difference == 0;
}

std::string material_approval_prompt_key(std::string_view proposal_id) {
  return "material:" + std::string(proposal_id);
}

// The caller must hold mutex_. The comparison is strict: with expiry 1000, a purge at 1000 keeps
// the call and one at 1001 drops it, whereas review already refuses it at 1000.
void HeldCalls::purge_expired_locked(std::uint64_t now_ms) {
  // Only calls still held: a decided call waits for its turn, a claimed one for its decision.
  std::erase_if(slots_, [&](const auto& item) {
    const Slot& slot = item.second;
    return slot.held && slot.held->proposal.expires_at_ms < now_ms;
  });
}

void HeldCalls::hold(const MaterialProposal& proposal, const LocalToolInvocation& invocation, std::uint64_t now_ms) {
  Slot slot;
  // Until a review sets a challenge and its expiry, the 0 here makes decide refuse an approval of
  // this call as expired.
  slot.held = PendingProposalEntry{proposal, invocation, std::nullopt, 0};
  {
    std::lock_guard lock(mutex_);
    purge_expired_locked(now_ms);
    slots_.insert_or_assign(proposal.proposal_id, std::move(slot));
  }
  // The owner decides in the front end's window, which comes forward for it.
  foundation::announce_approval_waiting();
}

std::vector<HeldCallView> HeldCalls::list(std::uint64_t now_ms) {
  std::vector<HeldCallView> views;
  std::lock_guard lock(mutex_);
  purge_expired_locked(now_ms);
  for (const auto& [id, slot] : slots_) {
    // Slots without a held call stay in the map for a running decision or a waiting turn, so they
    // are skipped.
    if (slot.held) views.push_back(HeldCallView{id, slot.held->proposal, slot.held->invocation.args});
  }
  return views;
}

std::optional<HeldCall> HeldCalls::find(std::string_view broker_session_id, std::uint32_t sequence,
                                        std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  purge_expired_locked(now_ms);
  for (const auto& [id, slot] : slots_) {
    if (slot.held && slot.held->invocation.broker_session_id == broker_session_id &&
        slot.held->proposal.sequence == sequence)
      return HeldCall{id, slot.held->invocation, {}};
  }
  return std::nullopt;
}

Result<HeldCallReview> HeldCalls::review(std::string_view id, const ApprovalEnvironment& env) {
  const std::uint64_t now_ms = env.now_ms();
  std::string challenge = random_hex(kChallengeBytes);
  std::optional<MaterialProposal> expired;
  std::optional<HeldCallReview> opened;
  {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.held)
      return fail(tool_error_new(kApprovalNotFound, "That material proposal is missing or expired."));
    PendingProposalEntry& entry = *it->second.held;
    // Tested here rather than by a purge, so that the lapsed proposal can be moved out and
    // audited; a purge would leave only a not-found answer.
    if (now_ms >= entry.proposal.expires_at_ms) {
      expired = std::move(entry.proposal);
      slots_.erase(it);
    } else {
      entry.challenge = challenge;
      // A repeated review replaces the challenge but gains no time: the limit stays the proposal's
      // own expiry.
      entry.challenge_expires_at_ms = entry.proposal.expires_at_ms;
      opened = HeldCallReview{entry.proposal, entry.invocation.args, challenge, entry.challenge_expires_at_ms};
    }
  }
  secure_wipe(challenge);
  if (expired) {
    // The waiting turn learns of the end at its own deadline; nothing is recorded for it here.
    ZORVIK_TRY(append_material_step_up_audit("agent.step_up.expired", *expired, "proposal_expired"));
    return fail(tool_error_new(kApprovalExpired, "That material proposal expired before review."));
  }
  const std::string prompt = material_approval_prompt_key(id);
  // Opened before the audit line is written, so the failure path below has to close it again.
  foundation::begin_approval_prompt(prompt);
  if (auto audited =
          append_material_step_up_audit("agent.step_up.challenge_issued", opened->proposal, "challenge_issued");
      !audited) {
    secure_wipe(opened->challenge);
    foundation::end_approval_prompt(prompt);
    return fail(audited.error());
  }
  return std::move(*opened);
}

std::optional<PendingProposalEntry> HeldCalls::claim(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.held) return std::nullopt;
  // Emptying held and setting deciding happen under one lock, so a second claim of the id gets
  // none. A successful claim must be followed by settle, because await ignores its deadline while
  // deciding is set.
  std::optional<PendingProposalEntry> entry = std::exchange(it->second.held, std::nullopt);
  it->second.deciding = true;
  return entry;
}

void HeldCalls::settle(std::string_view id, std::optional<MaterialDecision> decision) {
  {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(id);
    if (it != slots_.end()) {
      // With no decision passed, the turn has the outcome already; with abandoned set, it stopped
      // waiting. Nobody would collect a stored decision, so the slot goes.
      if (!decision || it->second.abandoned) {
        slots_.erase(it);
      } else {
        it->second.deciding = false;
        it->second.decision = std::move(decision);
      }
    }
  }
  // Published after the slot is updated, so a waiter woken by the new version finds the decision
  // when it looks.
  changed_.publish(changed_.current().second + 1);
}

Result<MaterialDecision> HeldCalls::decide(std::string_view id, const Verdict& verdict,
                                           const ApprovalEnvironment& env) {
  const std::string prompt = material_approval_prompt_key(id);
  if (std::holds_alternative<Denial>(verdict)) {
    std::optional<PendingProposalEntry> removed = claim(id);
    foundation::end_approval_prompt(prompt);
    if (!removed) return fail(not_found());
    // Recorded before the audit is attempted, so a failing audit changes the owner's answer but
    // not what the turn receives.
    settle(id, MaterialDecisionDenied{});
    ZORVIK_TRY(append_material_step_up_audit("agent.step_up.denied", removed->proposal, "user_denied"));
    return MaterialDecision{MaterialDecisionDenied{}};
  }

  const Approval& approval = std::get<Approval>(verdict);
  const std::uint64_t now_ms = env.now_ms();
  // The claim precedes the challenge check, so a wrong challenge uses up the call and cannot be
  // retried against the same proposal.
  std::optional<PendingProposalEntry> entry = claim(id);
  if (!entry) {
    foundation::end_approval_prompt(prompt);
    return fail(not_found());
  }
  std::optional<std::string_view> refused;
  // A call that was never reviewed still has expiry 0 and is refused here, so the empty string
  // that replaces a missing challenge below is not reached for it.
  if (now_ms >= entry->challenge_expires_at_ms) {
    refused = "challenge_expired";
  } else if (!challenges_equal(entry->challenge.value_or(std::string()), approval.challenge)) {
    refused = "challenge_invalid_or_consumed";
  }
  if (entry->challenge) secure_wipe(*entry->challenge);
  if (refused) {
    settle(id, MaterialDecisionFailed{challenge_invalid_for_turn()});
    auto audited = append_material_step_up_audit("agent.step_up.denied", entry->proposal, *refused);
    foundation::end_approval_prompt(prompt);
    if (!audited) return fail(audited.error());
    return fail(challenge_invalid());
  }

  const std::string_view kind = authority::read_owner_confirmation_kind(approval.confirmation);
  // Closed before the run, so the prompt does not count as open while the tool works.
  foundation::end_approval_prompt(prompt);
  MaterialDecision decision =
      decision_of(verify_step_up_reauthentication(broker_.tools(), *entry, kind, env, broker_.services()));
  // The turn gets a copy; the local decision remains for the owner's answer, where a failure is
  // turned into an error.
  settle(id, decision);
  if (auto* failed = std::get_if<MaterialDecisionFailed>(&decision)) return fail(std::move(failed->error));
  return decision;
}

// Each pass inspects the slot under the lock and acts on it afterwards. A recorded decision is
// tested first, so it wins over a stop or a passed deadline. An id without a slot is not refused:
// the wait runs to the deadline or the stop.
AwaitedDecision HeldCalls::await(std::string_view id, platform::Clock::time_point deadline, std::stop_token stop) {
  for (;;) {
    // The version first: a decision published after this reading ends the wait below at once.
    const std::uint64_t seen = changed_.current().first;
    std::optional<PendingProposalEntry> withdrawn;
    std::string_view outcome;
    AwaitedDecision answer;
    bool deciding = false;
    {
      std::lock_guard lock(mutex_);
      const auto it = slots_.find(id);
      if (it != slots_.end() && it->second.decision) {
        answer.decision = std::move(it->second.decision);
        slots_.erase(it);
        return answer;
      }
      deciding = it != slots_.end() && it->second.deciding;
      if (stop.stop_requested()) {
        outcome = "turn_cancelled";
        if (deciding) {
          // The call is already running and can no longer be withdrawn; the mark makes settle
          // erase the slot when the run ends.
          it->second.abandoned = true;
        } else if (it != slots_.end()) {
          withdrawn = std::move(it->second.held);
          slots_.erase(it);
        }
      } else if (!deciding && platform::Clock::now() >= deadline) {
        outcome = "proposal_expired";
        answer.timed_out = true;
        if (it != slots_.end()) {
          withdrawn = std::move(it->second.held);
          slots_.erase(it);
        }
      }
    }
    if (!outcome.empty()) {
      foundation::end_approval_prompt(material_approval_prompt_key(id));
      // The withdrawal stands whether or not its audit line is written.
      if (withdrawn) (void)append_material_step_up_audit("agent.step_up.denied", withdrawn->proposal, outcome);
      return answer;
    }
    // A decision already running the call is waited for to its end, whatever the deadline.
    changed_.wait_changed(seen, stop, deciding ? platform::Deadline() : platform::Deadline(deadline));
  }
}

AutoDecision HeldCalls::auto_decide(std::string_view id, const StandingApproval& standing,
                                    const ApprovalEnvironment& env) {
  std::string tool;
  {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return MaterialDecisionFailed{not_found()};
    // The owner decides or decided it already: the decision is the turn's to await.
    if (!it->second.held) return LeftToOwner{};
    tool = it->second.held->proposal.tool_name;
  }
  // Asked outside the lock: it reads the owner's settings file.
  if (!standing(tool)) return LeftToOwner{};
  std::optional<PendingProposalEntry> entry = claim(id);
  // While standing was asked without the lock, the owner may have claimed the call or a purge
  // removed it; it must not run here then.
  if (!entry) return LeftToOwner{};
  Result<CallResult> ran =
      verify_step_up_reauthentication(broker_.tools(), *entry, kStandingAutoApproval, env, broker_.services());
  // Passing no decision makes settle erase the slot, since the calling turn takes the outcome from
  // this return.
  settle(id, std::nullopt);
  if (!ran) return MaterialDecisionFailed{std::move(ran.error())};
  return MaterialDecisionExecuted{std::move(*ran)};
}

}  // namespace zorvik::broker

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::broker {

class HeldCallsTestAccess {
 public:
  static std::optional<PendingProposalEntry> held_entry(HeldCalls& calls, std::string_view id) {
    std::lock_guard lock(calls.mutex_);
    const auto it = calls.slots_.find(id);
    if (it == calls.slots_.end()) return std::nullopt;
    return it->second.held;
  }
  // The change runs with the mutex held, so it must not call back into the same HeldCalls:
  // std::mutex is not recursive.
  static bool change_held_entry(HeldCalls& calls, std::string_view id,
                                const std::function<void(PendingProposalEntry&)>& change) {
    std::lock_guard lock(calls.mutex_);
    const auto it = calls.slots_.find(id);
    if (it == calls.slots_.end() || !it->second.held) return false;
    change(*it->second.held);
    return true;
  }
  static std::optional<MaterialDecision> recorded_decision(HeldCalls& calls, std::string_view id) {
    std::lock_guard lock(calls.mutex_);
    const auto it = calls.slots_.find(id);
    if (it == calls.slots_.end()) return std::nullopt;
    return it->second.decision;
  }
  // Publishes no new version, so a turn inside await is not woken by this.
  static void clear(HeldCalls& calls) {
    std::lock_guard lock(calls.mutex_);
    calls.slots_.clear();
  }
};

namespace test_seams {
std::optional<PendingProposalEntry> held_entry(HeldCalls& calls, std::string_view id) {
  return HeldCallsTestAccess::held_entry(calls, id);
}
bool change_held_entry(HeldCalls& calls, std::string_view id,
                       const std::function<void(PendingProposalEntry&)>& change) {
  return HeldCallsTestAccess::change_held_entry(calls, id, change);
}
std::optional<MaterialDecision> recorded_decision(HeldCalls& calls, std::string_view id) {
  return HeldCallsTestAccess::recorded_decision(calls, id);
}
void clear_held_calls(HeldCalls& calls) { HeldCallsTestAccess::clear(calls); }
}  // namespace test_seams

}  // namespace zorvik::broker
#endif
