// The jobs area's command bodies: the command line's task list and task status (read-only views
// of the job store, free-form JSON with keys in byte order), and the pages' job commands with
// their rows for the command table: list, inspect, pause, resume, cancel, answer approvals and
// tail the transcript. Their records use snake_case keys under "args"; jobs are answered in the
// record's own JSON form, failures as {"kind", "message"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/command_call.h"
#include "core/jobs/job_record.h"
#include "core/jobs/job_store.h"

namespace zorvik::jobs {

// {"tasks": [...]}: every job in display order with createdAt, label, progress, status (its
// display name), taskId, updatedAt and waitingReason.
Result<Json> cli_tasks_list_body();
// One job with goal, label, progress, status, stepsDone, stepsTotal, taskId and waitingReason;
// a missing or unreadable plan counts 0 steps.
Result<Json> cli_tasks_status_body(std::string_view task_id);

// The record of every command that names one job: "job_id"; other keys ignored.
struct JobIdArgs {
  std::string job_id;
};
Result<JobIdArgs> read_job_id_args(const Json& value);

// The owner's answer to the approval a job waits for; all four keys required.
struct ApproveArgs {
  std::string job_id;
  std::string step_id;
  std::string action_name;
  bool approve = false;
};
Result<ApproveArgs> read_approve_args(const Json& value);

// An object with "job_id" and an optional "limit" (null: none), or an array of exactly those two.
struct TailArgs {
  std::string job_id;
  std::optional<std::uint32_t> limit;
};
Result<TailArgs> read_tail_args(const Json& value);

// The record of the command that drives a job: "job_id", and "max_turns" absent or null for no
// bound or a whole number of at most 4294967295; other keys ignored.
struct RunArgs {
  std::string job_id;
  std::optional<std::uint32_t> max_turns;
};
Result<RunArgs> read_run_args(const Json& value);

// How many uses of its request grant a job has spent: six for each iteration used, plus the
// uses it was created with; 4294967295 when that overflows.
std::uint32_t job_grant_use_count(const Job& job);

// The approval a job's transcript holds open: the newest request among its last 5,000 events
// that no grant or denial of the same step and action answered.
struct PendingApproval {
  std::string step_id;
  std::string action_name;
  std::uint64_t requested_at = 0;
};
Result<std::optional<PendingApproval>> pending_approval(const JobStore& store, const Job& job);

// Proves again that the owner's authority behind a job that carries a request grant still holds:
// its bindings, the account credential, the standing grant, the grant itself at the job's use
// count, and the owner binding it names. A job without a grant passes unchecked.
Result<void> recheck_job_owner_authority(const Job& job);

foundation::CommandOutcome jobs_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_get_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_get_plan_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_pause_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_resume_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_cancel_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_pending_approval_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_approve_action_body(const foundation::CommandRequest& call);
foundation::CommandOutcome jobs_tail_transcript_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"jobs_approve_action", jobs_approve_action_body},
    {"jobs_cancel", jobs_cancel_body},
    {"jobs_get", jobs_get_body},
    {"jobs_get_plan", jobs_get_plan_body},
    {"jobs_list", jobs_list_body},
    {"jobs_pause", jobs_pause_body},
    {"jobs_pending_approval", jobs_pending_approval_body},
    {"jobs_resume", jobs_resume_body},
    {"jobs_tail_transcript", jobs_tail_transcript_body},
};

}  // namespace zorvik::jobs
