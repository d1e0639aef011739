// The reflection stage of a job iteration: a model judges whether the goal is reached, may edit
// the plan in small increments, and the stage then finishes the job, hands it to the owner or
// leaves it running. The evaluator's answer is read strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/jobs/iteration_result.h"
#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "core/jobs/settle.h"
#include "core/jobs/transcript.h"
#include "core/model/model_client.h"

namespace zorvik::jobs {

// The four plan edits.
struct AddStep {
  PlanStep step;
  std::optional<std::string> after;  // none, or an id no step has: at the end
  bool operator==(const AddStep&) const = default;
};
struct RemoveStep {
  std::string step_id;  // every step with this id
  bool operator==(const RemoveStep&) const = default;
};
struct SkipStep {
  std::string step_id;  // the first step with this id
  bool operator==(const SkipStep&) const = default;
};
struct UpdateStepDetail {
  std::string step_id;  // the first step with this id
  std::string new_detail;
  bool operator==(const UpdateStepDetail&) const = default;
};
using PlanChange = std::variant<AddStep, RemoveStep, SkipStep, UpdateStepDetail>;

struct ReflectionOutcome {
  bool goal_achieved = false;
  std::vector<PlanChange> plan_changes;
  std::string notes;
  bool user_intervention_needed = false;
  bool operator==(const ReflectionOutcome&) const = default;
};

// The evaluator's fixed system text.
std::string_view evaluator_system_text();

// An object with goal_achieved and notes required, plan_changes and user_intervention_needed
// optional, other keys skipped; or an array of the four values in that order. A repeated key, an
// unknown edit kind, a missing required key or a wrong type refuses it ("parse").
Result<ReflectionOutcome> read_reflection_outcome(std::string_view text);
// One edit applied to the plan; an id that names no step does nothing.
void apply_plan_change(Plan& plan, const PlanChange& change);
// "+id" added, "-id" removed, "~id" skipped, "@id" detail changed, joined with ",".
std::string plan_change_summary(const std::vector<PlanChange>& changes);

// What judges a job: its goal, plan and the tail of its transcript.
class CompletionEvaluator {
 public:
  virtual ~CompletionEvaluator() = default;
  virtual Result<ReflectionOutcome> evaluate(const Job& job, const Plan& plan,
                                             const std::vector<TranscriptEvent>& events) const = 0;
};

// The user text: [goal] with the owner's words, [plan] one line per step, [transcript_tail] one
// compact event per line.
std::string build_evaluator_prompt(std::string_view source_text, const Plan& plan,
                                   const std::vector<TranscriptEvent>& events);
// "complex_or_failed_reflection" with Brenn (effort index 2) for four or more steps or a
// `failed` event in the tail, else "routine_reflection" with Mirel (index 0); 800 tokens,
// temperature 0.1, a JSON object.
model::ModelRequest evaluator_model_request(std::string user_text, const Plan& plan,
                                            const std::vector<TranscriptEvent>& events);

// One model call through the client. A failed call is "upstream" "<code>: <message>"; an answer
// that does not read is "parse" "response not JSON: <reader's text>; raw=<the answer as received>".
Result<ReflectionOutcome> evaluate_job_completion(const model::ModelClient& client, const Job& job, const Plan& plan,
                                                  const std::vector<TranscriptEvent>& events);

// The evaluator over a model client it borrows.
class ModelCompletionEvaluator final : public CompletionEvaluator {
 public:
  explicit ModelCompletionEvaluator(const model::ModelClient& client) : client_(client) {}
  Result<ReflectionOutcome> evaluate(const Job& job, const Plan& plan,
                                     const std::vector<TranscriptEvent>& events) const override {
    return evaluate_job_completion(client_, job, plan, events);
  }

 private:
  const model::ModelClient& client_;
};

// The stage over the driver's copies of the job and its plan: the last 20 events, one
// evaluation, the edits applied (revision + 1, plan saved, `plan_updated`), a `reflection` event,
// then done (summary = notes, `done` event, saved, upload started) when the goal is reached and
// every step of a non-empty plan is done or skipped; else waiting_user when the evaluator asks for
// the owner, and the job saved. Every failure is returned; what was written before it stays.
Result<IterationResult> reflect_and_replan(const JobStore& store, Job& job, Plan& plan,
                                           const CompletionEvaluator& evaluator);
Result<IterationResult> reflect_and_replan(const JobStore& store, Job& job, Plan& plan,
                                           const CompletionEvaluator& evaluator, const UploadStarter& start_upload);

}  // namespace zorvik::jobs
