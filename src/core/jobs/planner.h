// The job planner: a job's goal becomes a plan of steps with one model call. The answer is read
// forgivingly: only an answer that is not JSON, has no list of steps or an empty one is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/jobs/job_record.h"
#include "core/jobs/plan.h"
#include "core/model/model_client.h"

namespace zorvik::jobs {

struct PlanningRequest {
  std::string goal;
  std::string goal_summary;
  std::vector<std::string> available_tools;
  std::optional<std::string> persona;  // a section only when not blank
  bool single_step = false;            // the hint, the model role and the request's label
  GoalKind goal_kind = GoalKind::produce_artifact;
};

// The planner's fixed system text.
std::string_view planner_system_text();

// The sectioned user text: [persona] (when given), [goal], [goal_summary], [goal_kind],
// [available_tools] and [hint].
std::string build_planner_prompt(const PlanningRequest& request);
// The model request: the system text, the prompt, 1500 tokens, temperature 0.2, a JSON object;
// multi-step "multi_step_planning" with Brenn at effort index 2, single step
// "single_step_planning" with Dovan at index 1.
model::ModelRequest planner_model_request(const PlanningRequest& request);

// The text inside a leading code fence ("```json" in lower case, else "```") with trailing
// fences removed, trimmed; a text without a leading fence only trimmed.
std::string_view strip_answer_fence(std::string_view answer);

// The plan in the answer, revision 1, every step pending; missing or odd step fields take
// their defaults ("s<n>", "Step <n>", "", no tools, 800 tokens). The error is the model error
// "parse" with the text "response not JSON: <reader's text>; raw=<the answer as received>",
// "missing steps array" or "plan has zero steps".
Result<Plan> parse_planner_response(std::string_view answer);

// One model call through the client. The client's error comes back unchanged; an answer that
// does not parse is parse_planner_response's error. Writes nothing.
Result<Plan> plan_job(const model::ModelClient& client, const PlanningRequest& request);

// What a job is planned from: its request text (the owner's words, else its goal) as the goal and
// the summary, no tools and no persona, and the single-step hint for a single-step job.
PlanningRequest job_planning_request(const Job& job, std::string request_text);

// What gives a job that was never planned its plan; the driver asks it before the first step.
class JobPlanner {
 public:
  virtual ~JobPlanner() = default;
  virtual Result<Plan> plan(const Job& job) const = 0;
};

// The planner over a model client it borrows: one `plan_job` call with the job's planning
// request. A request text that cannot be read is its error, and then no call is made.
class ModelJobPlanner final : public JobPlanner {
 public:
  explicit ModelJobPlanner(const model::ModelClient& client) : client_(client) {}
  Result<Plan> plan(const Job& job) const override;

 private:
  const model::ModelClient& client_;
};

// The answer text of one call, waited for; the client's error, or a network error when the call
// ended without an answer.
Result<std::string> model_answer_text(const model::ModelClient& client, model::ModelRequest request);

}  // namespace zorvik::jobs
