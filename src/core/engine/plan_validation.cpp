#include "core/engine/plan_validation.h"

#include <algorithm>

#include "core/broker/governance.h"

namespace zorvik::engine {

namespace {

Error plan_refusal(std::string text) { return tool_error_with_message(kPlanningInvalid, std::move(text)); }

}  // namespace

Result<PlannerOutput> validate_plan_tool_calls(PlannerOutput plan, const ManifestTools* manifest) {
  const auto offered = broker::agent_catalog_tool_names();
  return validate_plan_tool_calls_in(offered, std::move(plan), manifest);
}

Result<PlannerOutput> validate_plan_tool_calls_in(std::span<const std::string_view> catalogue, PlannerOutput plan,
                                                  const ManifestTools* manifest) {
  if (plan.disposition != PlannerDisposition::requires_tools) {
    if (!plan.tool_calls.empty())
      return fail(plan_refusal("toolCalls must be empty unless disposition is requires_tools"));
    return plan;
  }
  if (plan.tool_calls.empty())
    plan.tool_calls.push_back(PlannerToolCall{std::string(kFallbackTool), Json::object(), {}});
  if (plan.tool_calls.size() > kPlanCallCeiling) {
    return fail(plan_refusal("toolCalls exceeds the " + std::to_string(kPlanCallCeiling) +
                             "-call ceiling for one plan; split the work across iterations"));
  }
  for (auto& call : plan.tool_calls) {
    if (std::find(catalogue.begin(), catalogue.end(), call.tool) == catalogue.end())
      return fail(plan_refusal("tool '" + call.tool + "' is not in the agent catalog"));
    if (manifest != nullptr && !manifest->contains(call.tool)) {
      return fail(plan_refusal("tool '" + call.tool + "' is outside this sub-agent's manifest; it may use only: " +
                               manifest_tool_list(*manifest)));
    }
    if (call.args.is_null()) call.args = Json::object();
    if (!call.args.is_object()) return fail(plan_refusal("args for '" + call.tool + "' must be a JSON object"));
  }
  return plan;
}

std::vector<std::string> allowed_tool_names(std::span<const std::string_view> catalogue,
                                            const ManifestTools* manifest) {
  std::vector<std::string> names;
  for (const auto name : catalogue) {
    if (manifest == nullptr || manifest->contains(std::string(name))) names.emplace_back(name);
  }
  return names;
}

TurnFailure planning_invalid_error() {
  return turn_failure(kPlanningInvalid, "The planner returned invalid typed output twice.",
                      TurnStatus::planning_invalid);
}

std::string manifest_tool_list(const ManifestTools& manifest) {
  std::string out;
  for (const auto& name : manifest) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace zorvik::engine
