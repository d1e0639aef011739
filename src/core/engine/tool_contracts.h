// What the planner and the argument repair are shown of the tools: the contracts of the tools a
// turn most likely needs (a fixed keyword score, no model involved), the other names, and the
// repair entries of planned calls that failed their contracts. Used by planning and execution.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/broker/governance.h"
#include "core/engine/phase_outputs.h"
#include "core/engine/plan_validation.h"

namespace zorvik::engine {

inline constexpr std::size_t kMaxSelectedContracts = 22;
inline constexpr std::size_t kMaxContractBytes = 14336;

// The contracts text of one plan request: the selected tools' contracts as JSON, then every
// other offered tool by name, then (for a sub-agent) the tools it may call. `trace_object` is
// the execution view {"mode", "toolCalls"}; a tool it already called is always preferred.
std::string classify_tool_groups(std::string_view user_text, const Json& trace_object, const ManifestTools* manifest);
// The same over the given contracts, in catalogue order.
std::string classify_tool_groups_in(std::span<const broker::AgentToolEntry> contracts, std::string_view user_text,
                                    const Json& trace_object, const ManifestTools* manifest);

// A tool's score for the user's text and the tools already called: 100 when called, 8 per name
// word among the user's words, 3 per keyword of its family among them.
std::uint32_t tool_group_score(std::string_view tool_name, std::string_view user_text,
                               const std::vector<std::string>& used_tools);

// The compact contract the planner is shown, members in byte order.
Json planner_contract_json(const broker::AgentToolEntry& contract);

// The model-facing entry of a catalogued tool; none for any other name.
std::optional<broker::AgentToolEntry> tool_contract_for(std::string_view tool_name);

// A planned call that failed its contract: its position in the plan and the validation error.
struct InvalidCall {
  std::size_t index = 0;
  std::string validation_error;
};

// One {"args", "contract", "index", "tool", "validationError"} entry per invalid call, in their
// order; a position outside the plan or a tool without a contract gives no entry. The arguments
// are shown unredacted: the model must see what it wrote to repair it.
std::vector<Json> invalid_call_entries(std::span<const PlannerToolCall> planned, std::span<const InvalidCall> invalid);

}  // namespace zorvik::engine
