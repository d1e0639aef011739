/*
 * Connects the hooks a turn calls to the broker: planned calls are run through it, and held calls
 * are settled by an automatic decision or by waiting. Both kinds of decision arrive as variants,
 * which std::visit and the outcome_of overloads turn into the engine's single HeldCallOutcome.
 * Building the services also installs the listing callback, an effect outside the returned object.
 */
#include "core/agent/broker_services.h"

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "core/approvals/auto_approvals.h"
#include "core/broker/broker.h"
#include "core/broker/held_calls.h"
#include "core/engine/tool_outcomes.h"
#include "core/memory/personal_digest.h"
#include "core/skills/listing.h"

namespace zorvik::agent {

using engine::HeldCallOutcome;
using engine::HeldCallWait;
using engine::TurnLoopServices;

namespace {

// The overloads must cover each alternative of both decision variants, or the std::visit calls
// below do not compile.
HeldCallOutcome outcome_of(broker::MaterialDecisionExecuted executed) {
  return HeldCallOutcome{HeldCallOutcome::Kind::executed, std::move(executed.result), {}};
}
HeldCallOutcome outcome_of(broker::MaterialDecisionFailed failed) {
  return HeldCallOutcome{HeldCallOutcome::Kind::failed, {}, std::move(failed.error)};
}
HeldCallOutcome outcome_of(broker::MaterialDecisionDenied) {
  return HeldCallOutcome{HeldCallOutcome::Kind::denied, {}, {}};
}
HeldCallOutcome outcome_of(broker::LeftToOwner) {
  return HeldCallOutcome{HeldCallOutcome::Kind::left_to_owner, {}, {}};
}

}  // namespace

TurnLoopServices broker_turn_services(const broker::Broker& broker) {
  // Every model call's instructions end with the saved skills and authored tools, newest first.
  memory::install_self_extension_listing(
      [](std::string_view kind) -> Result<std::vector<memory::SelfExtensionHeadline>> {
        // A failed listing returns its error from the lambda here instead of passing for an empty
        // list.
        auto entries = ZORVIK_TRY(skills::list_self_healing_entries(std::string(kind)));
        std::vector<memory::SelfExtensionHeadline> headlines;
        headlines.reserve(entries.size());
        for (auto& entry : entries) headlines.push_back({std::move(entry.name), std::move(entry.headline)});
        return headlines;
      });
  TurnLoopServices services;
  // Capturing a reference parameter by reference binds to the Broker itself, so the lambda remains
  // usable after this function returns.
  services.execute_tool = [&broker](const engine::DispatchedCall& call) {
    return broker::run_planned_call(broker, call.context, call.sequence, call.tool, call.args);
  };
  services.auto_decide = [&broker](std::string_view id) {
    broker::AutoDecision decided =
        broker.held_calls().auto_decide(id, approvals::lookup_auto_approval, broker::default_approval_environment());
    return std::visit([](auto decision) { return outcome_of(std::move(decision)); }, std::move(decided));
  };
  services.await_decision = [&broker](std::string_view id, platform::Clock::time_point deadline, std::stop_token stop) {
    broker::AwaitedDecision awaited = broker.held_calls().await(id, deadline, stop);
    HeldCallWait wait;
    wait.timed_out = awaited.timed_out;
    // Without a decision the outcome stays empty, and timed_out tells whether the deadline was the
    // cause.
    if (awaited.decision)
      wait.outcome =
          std::visit([](auto decision) { return outcome_of(std::move(decision)); }, std::move(*awaited.decision));
    return wait;
  };
  services.now_ms = now_unix_ms;
  // The deadline given to await_decision is a time point of this clock, so it must be computed
  // from steady_now, not from now_ms.
  services.steady_now = [] { return platform::Clock::now(); };
  return services;
}

}  // namespace zorvik::agent
