#include "core/broker/step_up_waiters.h"

#include <utility>

#include "base/keyed_registry.h"

namespace zorvik::broker {

namespace {

KeyedRegistry<StepUpWaiter>& registry() {
  static auto* waiters = new KeyedRegistry<StepUpWaiter>;  // outlives every thread that may still release a waiter
  return *waiters;
}

}  // namespace

void register_step_up_waiter(std::string proposal_id, StepUpWaiter waiter) {
  registry().put(std::move(proposal_id), std::move(waiter));
}

std::optional<StepUpWaiter> find_step_up_waiter(std::string_view proposal_id) { return registry().get(proposal_id); }

// The handle is dropped after the registry's lock is released.
bool remove_step_up_waiter(std::string_view proposal_id) { return registry().take(proposal_id).has_value(); }

}  // namespace zorvik::broker
