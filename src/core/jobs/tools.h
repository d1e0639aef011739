// The job tools: the bodies of jobs.status and jobs.cancel (one job's summary or the most recent
// jobs', and a cancellation), and the specs of the three job tools, jobs.create among them, which
// creates the job with the owner's authority when the call carries it. The program's table joins
// these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/jobs/job_store.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::jobs {

// {"job": summary} of the job named, or {"jobs": [...]} of the first `limit` jobs in display
// order (at least one), held to the output cap.
Result<Json> jobs_status_tool(const JobStore& store, const std::optional<std::string>& job_id, std::uint64_t limit);
Result<Json> jobs_status_tool(const std::optional<std::string>& job_id, std::uint64_t limit);

// {"job": summary} of the job after settle_job: cancelled when it was still open, its own ended
// status otherwise. Settling runs inline on the caller's thread.
Result<Json> jobs_cancel_tool(const JobStore& store, const std::string& job_id);
Result<Json> jobs_cancel_tool(const std::string& job_id);

// The output cap: while the compact text is above 30,720 bytes (at most 512 rounds), drops the
// last of several jobs, else shortens the single job's goal and label by 32 characters each
// (never below 16).
Json cap_job_tool_output(Json result);

// jobs.status: the limit defaults to 20 and is held to 1..20.
struct JobsStatusArgs {
  std::optional<std::string> job_id;
  std::uint64_t limit = 20;
};

struct JobsCancelArgs {
  std::string job_id;
};

// jobs.status, jobs.create (its record is `JobsCreateArgs`) and jobs.cancel.
std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::jobs
