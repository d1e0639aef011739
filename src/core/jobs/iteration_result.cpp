/*
 * Builds the result that an iteration reports and renders it as JSON, a job giving the status and
 * budget figures and the caller giving the stop word.
 */
#include "core/jobs/iteration_result.h"

namespace zorvik::jobs {

IterationResult iteration_result(const Job& job, std::optional<std::string_view> word) {
  IterationResult result;
  result.job_id = job.id;
  result.status = job.status;
  // Copied into the result, so the caller's view need not outlive this call.
  if (word) result.paused_reason = std::string(*word);
  result.turns_remaining = job.budget.iterationsRemaining;
  result.dollars_remaining_cents = job.budget.dollarsRemainingCents;
  return result;
}

OrderedJson iteration_result_to_json(const IterationResult& result) {
  OrderedJson json;
  json["job_id"] = result.job_id;
  json["status"] = job_status_word(result.status);
  json["step_id"] = json_or_null(result.step_id);
  // An absent step status is written as null here, because step_status_word needs a real status to
  // name.
  json["step_status"] = result.step_status ? OrderedJson(step_status_word(*result.step_status)) : OrderedJson(nullptr);
  json["did_reflect"] = result.did_reflect;
  json["goal_achieved"] = result.goal_achieved;
  json["paused_reason"] = json_or_null(result.paused_reason);
  json["turns_remaining"] = result.turns_remaining;
  json["dollars_remaining_cents"] = result.dollars_remaining_cents;
  return json;
}

}  // namespace zorvik::jobs
