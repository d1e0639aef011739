// The check of a plan against what the host will run (the call ceiling, the catalogue, a
// sub-agent's allowed tools, object arguments), the tool names a plan may use, and the error
// with which planning gives up. Used by the planning step and the contract selection.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/phase_outputs.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

// The allowed tools of the sub-agent a turn runs as, in byte order. Functions take a pointer:
// null for a turn that runs as no sub-agent.
using ManifestTools = std::set<std::string>;

inline constexpr std::size_t kPlanCallCeiling = 128;
inline constexpr std::string_view kFallbackTool = "runtime.status";

// The plan with a requires_tools plan's empty list replaced by one runtime.status call and null
// arguments by {}; or "planning_invalid" with the text the planner is shown (the first failing rule).
Result<PlannerOutput> validate_plan_tool_calls(PlannerOutput plan, const ManifestTools* manifest);
// The same against the given catalogue names instead of the tools offered to the model.
Result<PlannerOutput> validate_plan_tool_calls_in(std::span<const std::string_view> catalogue, PlannerOutput plan,
                                                  const ManifestTools* manifest);

// The catalogue names in order, only those the manifest allows when there is one.
std::vector<std::string> allowed_tool_names(std::span<const std::string_view> catalogue, const ManifestTools* manifest);

// {"planning_invalid", "The planner returned invalid typed output twice.", planning_invalid}.
inline constexpr std::string_view kPlanningInvalid = "planning_invalid";
TurnFailure planning_invalid_error();

// The manifest's tools in byte order, joined with ", ".
std::string manifest_tool_list(const ManifestTools& manifest);

}  // namespace zorvik::engine
