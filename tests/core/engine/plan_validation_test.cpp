// Plan validation: the 128-call ceiling, the catalogue and a sub-agent's manifest, object
// arguments, the runtime.status fallback, and the first failing rule deciding the text.
#include <gtest/gtest.h>

#include "core/broker/governance.h"
#include "core/engine/plan_validation.h"

namespace zorvik::engine {
namespace {

// Builds a plan under requires_tools, the disposition that lets calls be present; with an empty
// list it is the plan that brings in the runtime.status fallback.
PlannerOutput tools_plan(std::vector<PlannerToolCall> calls) {
  return PlannerOutput{PlannerDisposition::requires_tools, std::move(calls)};
}

// Args default to an empty object, so a case about names or counts cannot be refused for its
// arguments; why stays unset.
PlannerToolCall call(std::string tool, Json args = Json::object()) {
  return PlannerToolCall{std::move(tool), std::move(args), {}};
}

TEST(PlanValidation, RulesInOrder) {
  const ManifestTools manifest = {"web.fetch", "files.read"};
  struct Case {
    std::string name;
    PlannerOutput plan;
    const ManifestTools* manifest;
    std::string refusal;  // empty: accepted
  };
  // The manifest above is written web.fetch first, yet the refusals list files.read first: the
  // text gives the names in sorted order. The history case also shows that an empty call list is
  // left alone there, while under requires_tools it becomes a runtime.status call, which the
  // manifest must then allow like a planned one.
  const std::vector<Case> cases = {
      {"calls without tools disposition",
       PlannerOutput{PlannerDisposition::respond_without_tools, {call("files.read")}}, nullptr,
       "toolCalls must be empty unless disposition is requires_tools"},
      {"history without calls", PlannerOutput{PlannerDisposition::requires_history, {}}, nullptr, ""},
      {"case differs", tools_plan({call("Files.read")}), nullptr, "tool 'Files.read' is not in the agent catalog"},
      {"outside manifest", tools_plan({call("files.read"), call("git.status")}), &manifest,
       "tool 'git.status' is outside this sub-agent's manifest; it may use only: files.read, web.fetch"},
      {"fallback outside manifest", tools_plan({}), &manifest,
       "tool 'runtime.status' is outside this sub-agent's manifest; it may use only: files.read, web.fetch"},
      {"array args", tools_plan({call("files.read", Json::array())}), nullptr,
       "args for 'files.read' must be a JSON object"},
      {"text args", tools_plan({call("files.read", "x")}), nullptr, "args for 'files.read' must be a JSON object"},
      // The first bad call decides; the unknown tool after it is never looked at.
      {"first bad call", tools_plan({call("files.read", 3), call("no.such")}), nullptr,
       "args for 'files.read' must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto checked = validate_plan_tool_calls(c.plan, c.manifest);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
      // Accepted means handed back equal to the input. Plans that validation changes, by the
      // fallback or by null arguments, are therefore checked in a test of their own.
      EXPECT_EQ(*checked, c.plan) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), tool_error_new("planning_invalid", c.refusal)) << c.name;
    }
  }
}

TEST(PlanValidation, AdjustsFallbackAndNullArguments) {
  auto fallback = validate_plan_tool_calls(tools_plan({}), nullptr);
  ASSERT_TRUE(fallback);
  // Must stop the test on failure, since the lines below index the first call.
  ASSERT_EQ(fallback->tool_calls.size(), 1u);
  EXPECT_EQ(fallback->tool_calls[0].tool, "runtime.status");
  EXPECT_EQ(fallback->tool_calls[0].args, Json::object());
  EXPECT_FALSE(fallback->tool_calls[0].why.has_value());

  // Null counts as no arguments and becomes an empty object, unlike the array, text and number
  // that the table above sees refused.
  auto nulls = validate_plan_tool_calls(tools_plan({call("files.read", nullptr)}), nullptr);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->tool_calls[0].args, Json::object());
}

TEST(PlanValidation, CeilingOf128CallsComesBeforeTheNames) {
  auto at_ceiling =
      validate_plan_tool_calls(tools_plan(std::vector<PlannerToolCall>(128, call("runtime.status"))), nullptr);
  EXPECT_TRUE(at_ceiling);
  // All 129 names are unknown as well, so getting the ceiling's text proves that the count is
  // checked before any name is looked up.
  auto over = validate_plan_tool_calls(tools_plan(std::vector<PlannerToolCall>(129, call("no.such.tool"))), nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "toolCalls exceeds the 128-call ceiling for one plan; split the work across iterations");
}

TEST(PlanValidation, AllowedNamesAndGivingUp) {
  // The two lists differ in order and content on purpose: the result follows the catalogue's
  // order, so web.fetch comes before git.status, and not.offered drops out because a manifest
  // cannot add a name the catalogue lacks.
  const std::vector<std::string_view> catalogue = {"web.fetch", "files.read", "git.status"};
  const ManifestTools manifest = {"git.status", "web.fetch", "not.offered"};
  EXPECT_EQ(allowed_tool_names(catalogue, nullptr),
            (std::vector<std::string>{"web.fetch", "files.read", "git.status"}));
  EXPECT_EQ(allowed_tool_names(catalogue, &manifest), (std::vector<std::string>{"web.fetch", "git.status"}));
  // The offered names are the catalogue's, so validation and the planner's list agree.
  const auto offered = broker::agent_catalog_tool_names();
  // Each call carries empty args and must still pass, so this validation asks only for an object
  // and not for the arguments a given tool needs.
  for (const auto& name : allowed_tool_names(offered, nullptr))
    EXPECT_TRUE(validate_plan_tool_calls(tools_plan({call(name)}), nullptr)) << name;

  // The failure names the same condition twice, as the error's code and as the turn's status, and
  // both must stay in step.
  const TurnFailure error = planning_invalid_error();
  EXPECT_EQ(error.error.code, "planning_invalid");
  EXPECT_EQ(error.error.message, "The planner returned invalid typed output twice.");
  EXPECT_EQ(error.status, TurnStatus::planning_invalid);
}

}  // namespace
}  // namespace zorvik::engine
