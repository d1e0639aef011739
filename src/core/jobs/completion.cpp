/*
 * Decides after a stretch of work whether a job has reached its goal and adjusts its plan. The
 * goal, the plan and the newest transcript events are put into a prompt, the model's JSON answer
 * is read into a ReflectionOutcome, and its edits are applied to the plan in order. The edited
 * plan is saved before the events that report it, and the job is saved last. A job ends as done
 * only if the model says the goal is achieved and the plan itself has no unfinished step.
 */
#include "core/jobs/completion.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/jobs/diagnostics.h"
#include "core/jobs/owner_source.h"
#include "core/jobs/planner.h"

namespace zorvik::jobs {

namespace detail {
// Without extern, a const at namespace scope would be a definition private to this file, holding
// an empty view.
extern const std::string_view kEvaluatorSystemText;
}  // namespace detail

namespace {

// The evaluator sees only this many of the newest events, and a failure older than that does not
// influence the choice of model either.
constexpr std::size_t kReflectionTailEvents = 20;
constexpr std::size_t kComplexPlanSteps = 4;
constexpr std::uint32_t kEvaluatorOutputTokens = 800;
constexpr float kEvaluatorTemperature = 0.1F;

constexpr auto kReflectionFields =
    std::to_array<std::string_view>({"goal_achieved", "plan_changes", "notes", "user_intervention_needed"});
// The order is part of the logic: read_plan_change compares the position found here with 0, 1 and
// 2, and takes the rest as update_step_detail.
constexpr auto kPlanChangeKinds =
    std::to_array<std::string_view>({"add_step", "remove_step", "skip_step", "update_step_detail"});
// Indexed by the numeric value of StepStatus, so the names must stay in the order of that enum.
constexpr auto kStepStatusNames = std::to_array<std::string_view>({"Pending", "Running", "Done", "Failed", "Skipped"});

// The step of an add_step edit: the plan file's form, whose list and count may also come under
// their snake_case keys.
Result<PlanStep> read_added_step(const Json& value) {
  // Only an object can carry the alternative keys; any other value goes to read_plan_step
  // unchanged.
  if (!value.is_object()) return read_plan_step(value);
  Json step = value;
  for (auto [camel, snake] :
       {std::pair{"toolAffinity", "tool_affinity"}, std::pair{"estimatedTokens", "estimated_tokens"}}) {
    // The camelCase key wins when both are given; the snake_case value is copied only where the
    // other is absent.
    if (!step.contains(camel) && step.contains(snake)) step[camel] = step[snake];
  }
  return read_plan_step(step);
}

Result<PlanChange> read_plan_change(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "plan change"));
  auto kind = ZORVIK_TRY(json_field::one_of(value, "kind", kPlanChangeKinds));
  if (kind == 0) {
    auto step_value = ZORVIK_TRY(json_field::require(value, "step"));
    auto step = ZORVIK_TRY(read_added_step(*step_value));
    auto after = ZORVIK_TRY(json_field::optional_string(value, "after"));
    return AddStep{std::move(step), std::move(after)};
  }
  // The three remaining kinds all name an existing step, so the id is read once for them.
  auto id = ZORVIK_TRY(json_field::string(value, "step_id"));
  if (kind == 1) return RemoveStep{std::move(id)};
  if (kind == 2) return SkipStep{std::move(id)};
  auto detail = ZORVIK_TRY(json_field::string(value, "new_detail"));
  return UpdateStepDetail{std::move(id), std::move(detail)};
}

// Returns the first match or null. The pointer goes into plan.steps, so it is good only until
// steps are next inserted or erased.
PlanStep* first_step(Plan& plan, const std::string& id) {
  const auto it = std::ranges::find(plan.steps, id, &PlanStep::id);
  return it == plan.steps.end() ? nullptr : &*it;
}

// The check for an empty plan is needed because all_of is true for no elements. Pending, running
// and failed steps each keep a plan unfinished.
bool plan_finished(const Plan& plan) {
  return !plan.steps.empty() && std::ranges::all_of(plan.steps, [](const PlanStep& s) {
    return s.status == StepStatus::done || s.status == StepStatus::skipped;
  });
}

}  // namespace

std::string_view evaluator_system_text() { return detail::kEvaluatorSystemText; }

// Requires goal_achieved and notes; the other two fields may be absent and then keep the outcome's
// defaults. One unreadable plan change fails the whole answer, so a plan is never edited from part
// of a list.
Result<ReflectionOutcome> read_reflection_outcome(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  auto o = ZORVIK_TRY(json_field::record(parsed, "reflection", kReflectionFields, json_field::UnknownKeys::skip,
                                         json_field::ArrayForm::accepted));
  ReflectionOutcome outcome;
  outcome.goal_achieved = ZORVIK_TRY(json_field::boolean(o, "goal_achieved"));
  if (const auto changes = o.find("plan_changes"); changes != o.end()) {
    if (!changes->is_array())
      return fail(tool_error_parse("invalid type for field `plan_changes`: expected a sequence"));
    for (const Json& entry : *changes) {
      auto change = ZORVIK_TRY(read_plan_change(entry));
      outcome.plan_changes.push_back(std::move(change));
    }
  }
  outcome.notes = ZORVIK_TRY(json_field::string(o, "notes"));
  if (o.contains("user_intervention_needed")) {
    outcome.user_intervention_needed = ZORVIK_TRY(json_field::boolean(o, "user_intervention_needed"));
  }
  return outcome;
}

// An edit whose step id is not in the plan changes nothing, except that an added step goes to the
// end if its "after" step is not found. Adding x after a in a, b, c gives a, x, b, c. Removal
// takes out each step with the id, while skip and update touch only the first.
void apply_plan_change(Plan& plan, const PlanChange& change) {
  if (const auto* add = std::get_if<AddStep>(&change)) {
    auto at = plan.steps.end();
    if (add->after) {
      const auto found = std::ranges::find(plan.steps, *add->after, &PlanStep::id);
      if (found != plan.steps.end()) at = found + 1;
    }
    plan.steps.insert(at, add->step);
  } else if (const auto* remove = std::get_if<RemoveStep>(&change)) {
    std::erase_if(plan.steps, [&](const PlanStep& s) { return s.id == remove->step_id; });
  } else if (const auto* skip = std::get_if<SkipStep>(&change)) {
    if (PlanStep* step = first_step(plan, skip->step_id)) step->status = StepStatus::skipped;
  } else if (const auto* update = std::get_if<UpdateStepDetail>(&change)) {
    if (PlanStep* step = first_step(plan, update->step_id)) step->detail = update->new_detail;
  }
}

// Gives a compact list such as "+s4,-s2,~s3,@s1" for added, removed, skipped and updated steps. It
// lists the edits asked for, including those that matched no step.
std::string plan_change_summary(const std::vector<PlanChange>& changes) {
  std::string summary;
  for (const PlanChange& change : changes) {
    if (!summary.empty()) summary += ',';
    if (const auto* add = std::get_if<AddStep>(&change)) {
      summary += "+" + add->step.id;
    } else if (const auto* remove = std::get_if<RemoveStep>(&change)) {
      summary += "-" + remove->step_id;
    } else if (const auto* skip = std::get_if<SkipStep>(&change)) {
      summary += "~" + skip->step_id;
    } else if (const auto* update = std::get_if<UpdateStepDetail>(&change)) {
      summary += "@" + update->step_id;
    }
  }
  return summary;
}

std::string build_evaluator_prompt(std::string_view source_text, const Plan& plan,
                                   const std::vector<TranscriptEvent>& events) {
  std::string text = "[goal]\n";
  text.append(source_text).append("\n\n[plan]\n");
  // One line for each step, such as "- s1 (Done): Collect data"; the step's detail is not sent.
  for (const PlanStep& step : plan.steps) {
    text.append("- ").append(step.id).append(" (");
    text.append(kStepStatusNames.at(static_cast<std::size_t>(step.status))).append("): ");
    text.append(step.title).append("\n");
  }
  text.append("\n[transcript_tail]\n");
  for (const TranscriptEvent& event : events) {
    // An event that cannot be encoded leaves an empty line and does not stop the prompt.
    if (auto line = encode_transcript_event(event)) text.append(*line);
    text.append("\n");
  }
  return text;
}

model::ModelRequest evaluator_model_request(std::string user_text, const Plan& plan,
                                            const std::vector<TranscriptEvent>& events) {
  const bool failed_in_tail =
      std::ranges::any_of(events, [](const TranscriptEvent& e) { return std::holds_alternative<Failed>(e.body); });
  // Four steps or a Failed event in the tail call for the stronger setting: three steps without a
  // failure use Mirel with low effort, while four steps, or three with a failure, use Brenn with
  // high effort.
  const bool complex = plan.steps.size() >= kComplexPlanSteps || failed_in_tail;
  model::ModelRequest m;
  m.system = std::string(evaluator_system_text());
  m.user = std::move(user_text);
  m.purpose = complex ? "complex_or_failed_reflection" : "routine_reflection";
  m.max_output_tokens = kEvaluatorOutputTokens;
  m.temperature = kEvaluatorTemperature;
  m.json_object = true;
  m.role = complex ? model::ModelRole::Brenn : model::ModelRole::Mirel;
  m.reasoning_effort = complex ? model::ReasoningEffort::High : model::ReasoningEffort::Low;
  return m;
}

Result<ReflectionOutcome> evaluate_job_completion(const model::ModelClient& client, const Job& job, const Plan& plan,
                                                  const std::vector<TranscriptEvent>& events) {
  auto source = ZORVIK_TRY(job_source_text(job));
  auto answer =
      model_answer_text(client, evaluator_model_request(build_evaluator_prompt(source, plan, events), plan, events));
  // A failed model call is reported as "upstream" and an unreadable answer as a parse error that
  // quotes the raw answer, so the two can be told apart.
  if (!answer) return fail(tool_error_with_message("upstream", answer.error().code + ": " + answer.error().message));
  auto outcome = read_reflection_outcome(strip_answer_fence(*answer));
  if (!outcome)
    return fail(tool_error_with_message(error_code::parse,
                                        "response not JSON: " + outcome.error().message + "; raw=" + *answer));
  return outcome;
}

// Supplies the real diagnostics upload; the overload below takes the starter as a parameter, so a
// caller can replace it.
Result<IterationResult> reflect_and_replan(const JobStore& store, Job& job, Plan& plan,
                                           const CompletionEvaluator& evaluator) {
  return reflect_and_replan(store, job, plan, evaluator,
                            [](const JobStore& s, std::string_view id) { spawn_job_diagnostics_upload(s, id); });
}

Result<IterationResult> reflect_and_replan(const JobStore& store, Job& job, Plan& plan,
                                           const CompletionEvaluator& evaluator, const UploadStarter& start_upload) {
  auto events = ZORVIK_TRY(read_transcript(store, job.id, kReflectionTailEvents));
  // Nothing has been changed up to here, so a failed evaluation leaves plan, job and transcript as
  // they were.
  auto outcome = ZORVIK_TRY(evaluator.evaluate(job, plan, events));

  if (!outcome.plan_changes.empty()) {
    // Edits are applied in the order given, so a later one can refer to a step that an earlier one
    // added.
    for (const PlanChange& change : outcome.plan_changes) apply_plan_change(plan, change);
    // The revision rises by one for the whole batch, not for each edit, and stays at the maximum
    // instead of wrapping to 0.
    if (plan.revision < std::numeric_limits<std::uint32_t>::max()) ++plan.revision;
    ZORVIK_TRY(save_plan(store, job.id, plan));
    auto updated = ZORVIK_TRY(
        append_transcript_event(store, job, PlanUpdated{plan.revision, plan_change_summary(outcome.plan_changes)}));
  }
  ZORVIK_TRY(append_transcript_event(store, job, Reflection{plan.revision, outcome.goal_achieved, outcome.notes}));

  IterationResult result = iteration_result(job, std::nullopt);
  result.did_reflect = true;
  // Tested on the plan after its edits, so a step just added keeps the job open even if the goal
  // is called achieved. When both hold, the job ends here and a request for user intervention is
  // not considered.
  if (outcome.goal_achieved && plan_finished(plan)) {
    job.status = JobStatus::done;
    job.summary = outcome.notes;
    ZORVIK_TRY(append_transcript_event(store, job, Done{outcome.notes}));
    ZORVIK_TRY(job_store_save(store, job));
    // Started only after the finished job has been saved, so a failed save starts no upload.
    start_upload(store, job.id);
    result = iteration_result(job, std::nullopt);
    result.did_reflect = true;
    result.goal_achieved = true;
    return result;
  }
  if (outcome.user_intervention_needed) {
    job.status = JobStatus::waiting_user;
    job.waitingReason = outcome.notes;
  }
  ZORVIK_TRY(job_store_save(store, job));
  // Looks at the job's status, not the model's flag, so a job that was already waiting for the
  // user also gets the stop reason.
  result = iteration_result(job, job.status == JobStatus::waiting_user
                                     ? std::optional<std::string_view>(kStopUserInterventionNeeded)
                                     : std::nullopt);
  result.did_reflect = true;
  result.goal_achieved = outcome.goal_achieved;
  return result;
}

}  // namespace zorvik::jobs
