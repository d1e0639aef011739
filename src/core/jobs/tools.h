// The bodies of the assistant's tools jobs.status and jobs.cancel, which the broker runs as
// executors after the host pin: one job's summary or the most recent jobs', and a cancellation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/jobs/job_store.h"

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

}  // namespace zorvik::jobs
