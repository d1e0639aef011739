// The job driver: one iteration runs at most one plan step of a job through the step executor it
// is handed, charges the job's budget, records the step in the transcript and, when due, lets the
// evaluator reflect; the drive loop plans a job that was never planned, then repeats iterations
// until the job stops running or a bound is reached. The driver keeps nothing between iterations: each one loads the
// job and its plan and writes every change back through the store.
//
// One driver works on a job at a time in this process (a second one waits for the iteration to
// end), and a change another writer made while a step ran (the owner's pause or cancel) is never
// written over: the driver records its step on the fresh record and leaves the owner's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/jobs/completion.h"
#include "core/jobs/iteration_result.h"
#include "core/jobs/job_record.h"
#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "core/jobs/planner.h"
#include "core/jobs/settle.h"

namespace zorvik::jobs {

// What a step executor reports for a step that it ran.
struct StepOutcome {
  std::string step_id;
  std::string action_name;
  std::string argument_summary;
  std::string output;                // the turn's reply; empty when the turn failed
  std::optional<std::string> error;  // the failure text; none on success
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cost_cents = 0;
  bool success = false;
  bool operator==(const StepOutcome&) const = default;
};

// Runs one plan step and waits for it. A turn that failed is an outcome with success false; an
// error means no turn was started.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual Result<StepOutcome> run_step(const Job& job, const PlanStep& step) const = 0;
};

// The executor error codes that pause the job for a retry of the same step (exact case); any
// other code fails the step.
bool is_transient_step_error(std::string_view code);

// At most n characters: a longer text keeps n - 1 of them and ends in "…".
std::string truncate_chars(std::string_view text, std::size_t n);

// The tool a step is gated and recorded under: its first tool affinity, else "model_only".
std::string step_action_name(const PlanStep& step);

// Fails the job with the reason: status failed, `failed` event, saved, diagnostics upload
// started. A failed append or save is returned and then no upload starts.
Result<IterationResult> record_job_outcome(const JobStore& store, Job& job, std::string_view reason);
Result<IterationResult> record_job_outcome(const JobStore& store, Job& job, std::string_view reason,
                                           const UploadStarter& start_upload);

// How the driver reads time and the emergency stop and starts uploads; tests hand in their own.
struct DriverHooks {
  std::function<bool()> halted;                                // the emergency stop's flag
  std::function<std::chrono::steady_clock::time_point()> now;  // monotonic
  UploadStarter start_upload;
};
DriverHooks default_driver_hooks();

// One iteration of the job: the checks (ended, stopped, not running, budget), the approval gate,
// the step run and charged, and reflection after a failed step, at every fifth event, near the
// end of the budget and when the plan is finished. An iteration that reflects without a step
// spends one iteration, and every iteration that works spends its elapsed seconds (rounded up)
// of the wall-clock budget, so a job that never gets a step still ends. Store failures are
// returned; executor errors pause the job or fail the step.
Result<IterationResult> run_job_iteration(const JobStore& store, std::string_view job_id, const StepExecutor& executor,
                                          const CompletionEvaluator& evaluator);
Result<IterationResult> run_job_iteration(const JobStore& store, std::string_view job_id, const StepExecutor& executor,
                                          const CompletionEvaluator& evaluator, const DriverHooks& hooks);

// Whether the plan is the empty one the store writes when it creates a job: no steps and
// revision 0. A plan the planner made starts at revision 1 and every edit of the evaluator raises
// it, so a plan emptied later is not taken for one never made.
bool plan_never_made(const Plan& plan);

// The start of a drive: a pending, planning or running job whose plan was never made is planned.
// Its status is saved as planning while the planner works; the plan is saved, a `plan_started`
// event appended and the job left running. A planner's failure ends the job failed with the
// reason "Planner failed: <code>: <message>" (a `failed` event, the diagnostics upload). Holds the
// job's driver lock, so a second driver waits and finds the plan made.
// Answers none when the drive goes on: the job has its plan now, or is left as it is for the
// first iteration to judge (ended, paused, waiting for the owner, the emergency stop engaged, its
// budget spent, its record or plan unreadable). Otherwise the result that ends the drive: the
// failed job, or another writer's pause or cancellation that came while the planner worked (the
// plan it made is kept). A failed write is returned.
Result<std::optional<IterationResult>> plan_unplanned_job(const JobStore& store, std::string_view job_id,
                                                          const JobPlanner& planner, const DriverHooks& hooks);

// The number of iterations a drive may run: 25 without a bound, 1 for 0, at most 200.
std::uint32_t drive_turn_bound(std::optional<std::uint32_t> max_turns);

// Runs iterations until the bound is reached or the job is no longer pending, planning or
// running; the first always runs. Answers the last result, or the first iteration error.
Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const StepExecutor& executor,
                                  const CompletionEvaluator& evaluator);
Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const StepExecutor& executor,
                                  const CompletionEvaluator& evaluator, const DriverHooks& hooks);
// The whole drive: the job planned first when its plan was never made (plan_unplanned_job), then
// the iterations. A drive that planning ended answers the planning's result.
Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const JobPlanner& planner,
                                  const StepExecutor& executor, const CompletionEvaluator& evaluator);
Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const JobPlanner& planner,
                                  const StepExecutor& executor, const CompletionEvaluator& evaluator,
                                  const DriverHooks& hooks);

}  // namespace zorvik::jobs
