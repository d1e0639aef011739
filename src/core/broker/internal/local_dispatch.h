// The broker's one road for a tool call, end to end: the dispatch's gates and effect admission,
// the routing to the tool's run and the closing after the effect (halt check, rollback,
// reference binding, output bound, terminal receipt, note). Used by the broker's entry for
// planned and approved calls alike.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/broker.h"
#include "core/broker/internal/dispatch.h"
#include "core/broker/records.h"
#include "core/broker/tool_routing.h"

namespace zorvik::broker {

// The completed call (its output digest not yet taken), or the proposal of a held material call.
using LocalToolDispatchOutcome = std::variant<CallResult, broker::MaterialProposal>;

// The label of the halt check after the executor returned.
inline constexpr std::string_view kAfterHostEffect = "after host effect";

// Runs one call to its end: the completed call, the proposal of a material call held for the
// owner's approval (nothing ran, nothing is reserved), or the refusal or failure. An effect that
// happened but whose outcome or receipt is not proven answers "material_outcome_unknown" (material
// tools) or "effect_outcome_unknown" (routine tools whose effect cannot be undone), never a plain
// failure that would invite a retry. A failure its executor marked as before anything was started
// (toolkit::nothing_started) stays the executor's own error, recorded as failed.
Result<LocalToolDispatchOutcome> dispatch_local_tool(const broker::BrokerHostContext& context,
                                                     const broker::LocalToolInvocation& invocation,
                                                     std::uint64_t now_ms);

// The closing after the executor returned `result`, for a call admitted as `admitted`: at most
// one terminal record, a rollback where the effect cannot be accepted, the emergency stop engaged
// where a needed rollback fails. The admitted call's effect lease is released on return.
Result<CallResult> close_after_effect(const broker::BrokerHostContext& context,
                                      const broker::LocalToolInvocation& invocation, broker::AdmittedEffect admitted,
                                      Result<Json> result, std::uint64_t now_ms);

}  // namespace zorvik::broker
