// How one iteration of a job ended (and the drive loop that repeats them): the job's status, the
// step that ran, whether the evaluator ran and what it said, the stop word of an iteration that
// ended early, and what is left of the budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/jobs/job_record.h"
#include "core/jobs/plan.h"

namespace zorvik::jobs {

// The stop words an iteration can end with, and the job status that goes with each.
inline constexpr std::string_view kStopAlreadyTerminal = "already_terminal";                    // unchanged
inline constexpr std::string_view kStopGlobalHalt = "global_halt";                              // paused
inline constexpr std::string_view kStopNotRunning = "not_running";                              // unchanged
inline constexpr std::string_view kStopBudgetExhausted = "budget_exhausted";                    // failed
inline constexpr std::string_view kStopAwaitingApproval = "awaiting_approval";                  // waiting_user
inline constexpr std::string_view kStopTransientErrorPause = "transient_error_pause";           // paused
inline constexpr std::string_view kStopBudgetExhaustedPostTurn = "budget_exhausted_post_turn";  // failed
inline constexpr std::string_view kStopUserInterventionNeeded = "user_intervention_needed";     // waiting_user

struct IterationResult {
  std::string job_id;
  JobStatus status = JobStatus::pending;
  std::optional<std::string> step_id;     // only when a step ran and no reflection followed
  std::optional<StepStatus> step_status;  // that step's new status, on the same condition
  bool did_reflect = false;
  bool goal_achieved = false;
  std::optional<std::string> paused_reason;  // the stop word or failure text; none when it ended normally
  std::uint32_t turns_remaining = 0;
  std::uint64_t dollars_remaining_cents = 0;
  bool operator==(const IterationResult&) const = default;
};

// The common form: id, status and what is left of the budget from the job, the word as
// paused_reason, no step, both flags false.
IterationResult iteration_result(const Job& job, std::optional<std::string_view> word);

// The record under its snake_case keys, in field order, nulls written.
OrderedJson iteration_result_to_json(const IterationResult& result);

}  // namespace zorvik::jobs
