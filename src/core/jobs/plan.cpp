/*
 * Converts a job's plan to JSON text and back, and keeps that text in plan.json. Saving encodes
 * the plan and replaces the file while holding the job files lock; loading reads the file and
 * decodes it strictly, so a damaged plan is an error rather than a partial plan. Enum values are
 * stored as words whose place in a table equals the enumerator's value, and both directions depend
 * on that.
 */
#include "core/jobs/plan.h"

#include <array>
#include <mutex>

#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::jobs {

namespace {

// Must keep the order of GoalKind, since the position is cast to the enum and back:
// "bounded_enumeration" is at 2, as is its enumerator. The planner's parser relies on the same
// order.
constexpr auto kGoalKindWords = std::to_array<std::string_view>(
    {"produce_artifact", "mutate_state", "bounded_enumeration", "open_ended_exploration", "reactive_watch"});
// Same rule for StepStatus: "done" is at 2. A word inserted in the middle without its enumerator
// would shift the meaning of those after it.
constexpr auto kStepStatusWords = std::to_array<std::string_view>({"pending", "running", "done", "failed", "skipped"});
constexpr auto kPlanFields = std::to_array<std::string_view>({"goalSummary", "goalKind", "steps", "revision"});
constexpr auto kPlanStepFields =
    std::to_array<std::string_view>({"id", "title", "detail", "toolAffinity", "status", "estimatedTokens"});

Result<Json> plan_record(const Json& value, std::string_view what, std::span<const std::string_view> fields) {
  return json_field::record(value, what, fields, json_field::UnknownKeys::skip, json_field::ArrayForm::refused);
}

}  // namespace

// A value outside the enum makes at() throw std::out_of_range instead of reading past the table.
std::string_view goal_kind_word(GoalKind kind) { return kGoalKindWords.at(static_cast<std::size_t>(kind)); }
std::string_view step_status_word(StepStatus status) { return kStepStatusWords.at(static_cast<std::size_t>(status)); }
std::span<const std::string_view> goal_kind_words() { return kGoalKindWords; }

OrderedJson plan_step_to_json(const PlanStep& step) {
  OrderedJson json;
  json["id"] = step.id;
  json["title"] = step.title;
  json["detail"] = step.detail;
  json["toolAffinity"] = step.toolAffinity;
  json["status"] = step_status_word(step.status);
  json["estimatedTokens"] = step.estimatedTokens;
  return json;
}

OrderedJson plan_to_json(const Plan& plan) {
  OrderedJson json;
  json["goalSummary"] = plan.goalSummary;
  json["goalKind"] = goal_kind_word(plan.goalKind);
  OrderedJson steps = OrderedJson::array();
  for (const PlanStep& step : plan.steps) steps.push_back(plan_step_to_json(step));
  json["steps"] = std::move(steps);
  json["revision"] = plan.revision;
  return json;
}

Result<std::string> encode_plan_pretty(const Plan& plan) {
  auto text = json_text_strict(plan_to_json(plan), JsonStyle::pretty);
  if (!text) return fail(tool_error_with_message(error_code::parse, "encode plan: " + text.error().message));
  return text;
}

Result<PlanStep> read_plan_step(const Json& value) {
  auto o = ZORVIK_TRY(plan_record(value, "plan step", kPlanStepFields));
  PlanStep step;
  // Pairs each required text with the member it fills; the first one that fails ends the read.
  for (auto [key, into] :
       {std::pair{"id", &step.id}, std::pair{"title", &step.title}, std::pair{"detail", &step.detail}}) {
    auto text = ZORVIK_TRY(json_field::string(o, key));
    *into = std::move(text);
  }
  // An absent list stays empty and an absent token estimate stays 0, but a key that is present
  // must hold a valid value.
  if (o.contains("toolAffinity")) {
    step.toolAffinity = ZORVIK_TRY(json_field::string_list(o, "toolAffinity"));
  }
  auto status = ZORVIK_TRY(json_field::one_of(o, "status", kStepStatusWords));
  // The cast relies on one_of answering the position of the matched word.
  step.status = static_cast<StepStatus>(status);
  if (o.contains("estimatedTokens")) {
    step.estimatedTokens = ZORVIK_TRY(json_field::u64(o, "estimatedTokens"));
  }
  return step;
}

Result<Plan> decode_plan(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  auto o = ZORVIK_TRY(plan_record(parsed, "plan", kPlanFields));
  Plan plan;
  plan.goalSummary = ZORVIK_TRY(json_field::string(o, "goalSummary"));
  auto kind = ZORVIK_TRY(json_field::one_of(o, "goalKind", kGoalKindWords));
  plan.goalKind = static_cast<GoalKind>(kind);
  auto steps = ZORVIK_TRY(json_field::require(o, "steps"));
  if (!steps->is_array()) return fail(tool_error_parse("invalid type for field `steps`: expected a sequence"));
  // One bad step fails the whole plan. An empty list passes here, although the planner refuses an
  // answer without steps.
  for (const Json& entry : *steps) {
    auto step = ZORVIK_TRY(read_plan_step(entry));
    plan.steps.push_back(std::move(step));
  }
  if (o.contains("revision")) {
    plan.revision = ZORVIK_TRY(json_field::u32(o, "revision"));
  }
  return plan;
}

Result<void> save_plan(const JobStore& store, std::string_view job_id, const Plan& plan) {
  // The mutex is not recursive, so a caller must not already hold the job files lock.
  std::lock_guard lock(job_files_lock());
  if (!is_job_id(job_id)) return fail(no_job_dir(job_id));
  // Encoding comes before the file is touched, so a plan that cannot be encoded leaves the stored
  // one as it was.
  auto text = ZORVIK_TRY(encode_plan_pretty(plan));
  return foundation::replace_with_fixed_temporary(job_folder(store, job_id) / "plan.json", text);
}

Result<Plan> job_store_load_plan(const JobStore& store, std::string_view job_id) {
  if (!is_job_id(job_id)) return fail(no_job_dir(job_id));
  auto text = platform::read_whole_file(job_folder(store, job_id) / "plan.json");
  // A well-formed id whose folder or plan.json does not exist ends here as "io"; "not_found" is
  // kept for malformed ids.
  if (!text)
    return fail(tool_error_with_message(error_code::io, "read plan.json: " + platform::io_error_text(text.error())));
  auto plan = decode_plan(*text);
  if (!plan) return fail(tool_error_with_message(error_code::parse, "parse plan.json: " + plan.error().message));
  return plan;
}

}  // namespace zorvik::jobs
