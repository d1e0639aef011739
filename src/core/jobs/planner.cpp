/*
 * Has a model write a job's plan and turns its answer into a Plan. The job's request text is
 * fetched first, then wrapped in a sectioned prompt, sent, and the answer is stripped of a code
 * fence and parsed. Parsing is strict about valid JSON and a non-empty steps array, but fills in
 * defaults for whatever else is absent or of the wrong type. The plan is returned to the caller
 * and not saved here.
 */
#include "core/jobs/planner.h"

#include <limits>

#include "base/json.h"
#include "base/unicode.h"
#include "core/jobs/owner_source.h"

namespace zorvik::jobs {

namespace detail {
// Without extern, this const would be a separate, empty object local to this file.
extern const std::string_view kPlannerSystemText;
}  // namespace detail

namespace {

constexpr std::uint64_t kDefaultStepTokens = 800;
constexpr std::uint32_t kPlannerOutputTokens = 1500;
constexpr float kPlannerTemperature = 0.2F;
constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

// Falls back when the element is no object, the key is absent or its value is not a string. An
// empty string counts as given and is kept.
std::string planner_text_or(const Json& element, std::string_view key, std::string fallback) {
  if (element.is_object()) {
    const auto it = element.find(key);
    if (it != element.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Never fails, so one odd entry does not cost the whole plan. The number n counts from 1: a bare
// text as second entry becomes id "s2", title "Step 2", no detail and 800 tokens.
PlanStep planner_step(const Json& element, std::size_t n) {
  PlanStep step;
  step.id = planner_text_or(element, "id", "s" + std::to_string(n));
  step.title = planner_text_or(element, "title", "Step " + std::to_string(n));
  step.detail = planner_text_or(element, "detail", "");
  step.estimatedTokens = kDefaultStepTokens;
  if (!element.is_object()) return step;
  // Entries that are not strings are dropped one by one; a value that is not an array leaves the
  // list empty.
  if (const auto tools = element.find("tool_affinity"); tools != element.end() && tools->is_array()) {
    for (const Json& tool : *tools)
      if (tool.is_string()) step.toolAffinity.push_back(tool.get<std::string>());
  }
  if (const auto tokens = element.find("estimated_tokens"); tokens != element.end()) {
    // Whole numbers only: a fraction, even one of zero, a negative number or a text is the default.
    if (tokens->is_number_unsigned()) {
      step.estimatedTokens = tokens->get<std::uint64_t>();
    } else if (tokens->is_number_integer() && tokens->get<std::int64_t>() >= 0) {
      // Takes a non-negative value held as a signed number. The test for zero or more keeps the
      // cast from turning -1 into a huge estimate.
      step.estimatedTokens = static_cast<std::uint64_t>(tokens->get<std::int64_t>());
    }
  }
  return step;
}

}  // namespace

std::string_view planner_system_text() { return detail::kPlannerSystemText; }

std::string build_planner_prompt(const PlanningRequest& request) {
  std::string text;
  if (request.persona) {
    // A persona of white space alone is treated like none, so no empty section appears.
    const std::string_view persona = unicode::trim_white_space(*request.persona);
    if (!persona.empty()) text.append("[persona]\n").append(persona).append("\n\n");
  }
  text.append("[goal]\n").append(unicode::trim_white_space(request.goal)).append("\n\n");
  text.append("[goal_summary]\n").append(unicode::trim_white_space(request.goal_summary)).append("\n\n");
  // Uses the same words the parser matches in the answer's "goal_kind".
  text.append("[goal_kind]\n").append(goal_kind_word(request.goal_kind)).append("\n\n");
  text.append("[available_tools]\n");
  if (request.available_tools.empty()) {
    text.append("(none \u2014 fall back to model-internal reasoning + final summary)\n\n");
  } else {
    for (std::size_t i = 0; i < request.available_tools.size(); ++i)
      text.append(i > 0 ? ", " : "").append(request.available_tools[i]);
    text.append("\n\n");
  }
  text.append(request.single_step ? "[hint]\nThis is a single-step job. Aim for 1-3 steps total.\n"
                                  : "[hint]\nMulti-step job. 4-8 steps is the sweet spot.\n");
  return text;
}

// The single_step flag chooses purpose, role and reasoning effort together, and the prompt's hint
// on the number of steps follows it too; keep the four in agreement.
model::ModelRequest planner_model_request(const PlanningRequest& request) {
  model::ModelRequest m;
  m.system = std::string(planner_system_text());
  m.user = build_planner_prompt(request);
  m.purpose = request.single_step ? "single_step_planning" : "multi_step_planning";
  m.max_output_tokens = kPlannerOutputTokens;
  m.temperature = kPlannerTemperature;
  m.json_object = true;
  m.role = request.single_step ? model::ModelRole::Dovan : model::ModelRole::Brenn;
  m.reasoning_effort = request.single_step ? model::ReasoningEffort::Medium : model::ReasoningEffort::High;
  return m;
}

// The result is a view into the answer, so the answer must outlive it. A "```json" line, "{}" and
// a closing "```" come out as "{}".
std::string_view strip_answer_fence(std::string_view answer) {
  std::string_view text = unicode::trim_white_space(answer);
  // The longer fence is tested first, since the plain one matches it as well and would leave
  // "json" in front of the object.
  if (text.size() > kJsonFence.size() - 1 && text.starts_with(kJsonFence)) {
    text.remove_prefix(kJsonFence.size());
  } else if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
  } else {
    // With no opening fence the text is only trimmed, and a fence at its end stays.
    return text;
  }
  text = unicode::trim_white_space(text);
  while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return unicode::trim_white_space(text);
}

Result<Plan> parse_planner_response(std::string_view answer) {
  auto parsed = parse_json_strict(strip_answer_fence(answer));
  if (!parsed)
    return fail(
        model::model_error_parse("response not JSON: " + parsed.error().message + "; raw=" + std::string(answer)));
  const Json& o = *parsed;
  // The order matters: the object test guards the lookup, and the lookup guards the index, which
  // on a const object must not be given a key it lacks.
  if (!o.is_object() || !o.contains("steps") || !o["steps"].is_array())
    return fail(model::model_error_parse("missing steps array"));
  Plan plan;
  plan.goalSummary = planner_text_or(o, "goal_summary", "");
  // The match is exact, and an absent or unknown kind leaves the Plan's default, produce_artifact.
  // The index becomes the enum value, so it depends on the order of the words.
  if (const auto kind = o.find("goal_kind"); kind != o.end() && kind->is_string()) {
    const auto words = goal_kind_words();
    for (std::size_t i = 0; i < words.size(); ++i)
      if (kind->get_ref<const std::string&>() == words[i]) plan.goalKind = static_cast<GoalKind>(i);
  }
  const Json& steps = o["steps"];
  if (steps.empty()) return fail(model::model_error_parse("plan has zero steps"));
  for (std::size_t i = 0; i < steps.size(); ++i) plan.steps.push_back(planner_step(steps[i], i + 1));
  // A freshly made plan starts at 1, which sets it apart from the default of 0.
  plan.revision = 1;
  return plan;
}

Result<std::string> model_answer_text(const model::ModelClient& client, model::ModelRequest request) {
  model::ModelCall call = client.call(std::move(request));
  // Two layers: no outer value means the call ended without any answer and is reported as a
  // network error, while an inner error is the model call's own and is passed on unchanged.
  auto outcome = call.wait();
  if (!outcome) return fail(model::model_error_network("the model call ended without an answer"));
  if (!*outcome) return fail(outcome->error());
  return std::move((*outcome)->text);
}

Result<Plan> plan_job(const model::ModelClient& client, const PlanningRequest& request) {
  auto answer = ZORVIK_TRY(model_answer_text(client, planner_model_request(request)));
  auto plan = ZORVIK_TRY(parse_planner_response(answer));
  return plan;
}

PlanningRequest job_planning_request(const Job& job, std::string request_text) {
  PlanningRequest request;
  // Copied before the next line moves the text away. Goal and summary are thus the same text in
  // the prompt, and persona, tools and goal kind keep the request's defaults.
  request.goal_summary = request_text;
  request.goal = std::move(request_text);
  request.single_step = job.classification == JobClassification::single_step_job;
  return request;
}

Result<Plan> ModelJobPlanner::plan(const Job& job) const {
  // A sealed request that cannot be opened ends the planning here, before any model call is made.
  auto request_text = ZORVIK_TRY(job_source_text(job));
  return plan_job(client_, job_planning_request(job, std::move(request_text)));
}

}  // namespace zorvik::jobs
