/*
 * Keeps held proposals and the decisions on them in two process-wide stores, each with its own
 * mutex. Filing puts a proposal under its id, and a decider takes it out through the guard. The
 * outcome travels separately: record_material_decision stores it and publishes on the slot's
 * notifier, which wakes await_material_decision. Either side may come first, because recording and
 * subscribing both create the slot when it is missing. A decision stays readable until
 * forget_material_decision erases it.
 */
#include "core/broker/pending_proposals.h"

#include <utility>

namespace zorvik::broker {

namespace {

struct ProposalStore {
  std::mutex mutex;
  PendingProposalMap map;
};

ProposalStore& proposal_store() {
  static auto* store = new ProposalStore;  // outlives every thread that may still file or decide
  return *store;
}

// The notifier is shared, so a waiter can keep using it after the slot has been erased.
struct DecisionSlot {
  std::optional<MaterialDecision> decision;
  DecisionNotifier notifier = std::make_shared<platform::Watch<std::uint64_t>>(0);
};

struct DecisionStore {
  std::mutex mutex;
  std::map<std::string, DecisionSlot, std::less<>> slots;
};

DecisionStore& decision_store() {
  static auto* store = new DecisionStore;
  return *store;
}

// The caller must hold the store's mutex, and may use the reference only while holding it, since
// forgetting erases the slot.
DecisionSlot& slot_locked(DecisionStore& store, std::string_view id) {
  auto it = store.slots.find(id);
  if (it == store.slots.end()) it = store.slots.emplace(std::string(id), DecisionSlot{}).first;
  return it->second;
}

}  // namespace

// The guard carries the lock, so the map stays exclusive to its holder. The mutex is not
// recursive: a thread holding a guard must not call this or file_pending_proposal.
MaterialProposalGuard lock_material_proposals() {
  auto& store = proposal_store();
  return MaterialProposalGuard(std::unique_lock(store.mutex), &store.map);
}

std::optional<PendingProposalEntry> remove_material_proposal(MaterialProposalGuard& guard, std::string_view id) {
  auto it = guard.map().find(id);
  if (it == guard.map().end()) return std::nullopt;
  // Moved out and erased under one guard, so of two deciders racing for an id only one gets the
  // entry.
  PendingProposalEntry entry = std::move(it->second);
  guard.map().erase(it);
  return entry;
}

void purge_expired_proposals(MaterialProposalGuard& guard, std::uint64_t now_ms) {
  // An entry that expires at 5000 is kept at 5000 and removed at 5001.
  std::erase_if(guard.map(), [&](const auto& item) { return item.second.proposal.expires_at_ms < now_ms; });
}

void file_pending_proposal(const MaterialProposal& proposal, const broker::LocalToolInvocation& invocation,
                           std::uint64_t now_ms) {
  PendingProposalEntry entry{proposal, invocation, std::nullopt, 0};
  auto guard = lock_material_proposals();
  purge_expired_proposals(guard, now_ms);
  // Filing the same id again replaces the earlier entry together with its state.
  guard.map().insert_or_assign(proposal.proposal_id, std::move(entry));
}

void record_material_decision(std::string_view id, MaterialDecision decision) {
  auto& store = decision_store();
  std::lock_guard lock(store.mutex);
  auto& slot = slot_locked(store, id);
  // Stored before the publish, so a woken waiter finds it; a second decision for the id overwrites
  // the first.
  slot.decision = std::move(decision);
  // Waking under the lock: a waiter looks again only after this recorder has let go.
  slot.notifier->publish(slot.notifier->current().second + 1);
}

DecisionNotifier subscribe_material_decision(std::string_view id) {
  auto& store = decision_store();
  std::lock_guard lock(store.mutex);
  return slot_locked(store, id).notifier;
}

std::optional<MaterialDecision> peek_material_decision(std::string_view id) {
  auto& store = decision_store();
  std::lock_guard lock(store.mutex);
  auto it = store.slots.find(id);
  if (it == store.slots.end()) return std::nullopt;
  return it->second.decision;
}

void forget_material_decision(std::string_view id) {
  // Declared before the lock, so it is destroyed after the unlock and a last reference to the
  // notifier is released outside the mutex.
  DecisionNotifier released;
  auto& store = decision_store();
  std::lock_guard lock(store.mutex);
  auto it = store.slots.find(id);
  if (it == store.slots.end()) return;
  released = std::move(it->second.notifier);
  store.slots.erase(it);
}

AwaitedDecision await_material_decision(std::string_view id, platform::Clock::time_point deadline,
                                        std::stop_token cancel) {
  DecisionNotifier notifier = subscribe_material_decision(id);
  for (;;) {
    // Registration first: a wake-up published after this reading ends the wait below at once.
    const std::uint64_t seen = notifier->current().first;
    // The decision is checked before cancellation and deadline, so one already recorded is
    // returned even when the deadline has passed. Without a decision, true in the second member
    // means the deadline passed and false means cancellation.
    if (auto decision = peek_material_decision(id)) return {std::move(decision), false};
    if (cancel.stop_requested()) return {std::nullopt, false};
    if (platform::Clock::now() >= deadline) return {std::nullopt, true};
    // Whatever ended the wait, the loop starts over and tests all three conditions again.
    notifier->wait_changed(seen, cancel, deadline);
  }
}

}  // namespace zorvik::broker
