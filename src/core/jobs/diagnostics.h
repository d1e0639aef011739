// The summary of an ended job sent once to the maker's web API: how the job was classified, how
// it ended, how long it ran, what it cost and how its plan, reflections and approvals went. It
// carries no goal and no transcript text and names the job only by a shortened hash of its id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/jobs/job_record.h"
#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "core/jobs/transcript.h"

namespace zorvik::jobs {

// The path under the web API's base address the summary is posted to.
inline constexpr std::string_view kJobDiagnosticsPath = "/api/zorvik/job-diagnostics";

// The first 12 lowercase hexadecimal digits of the SHA-256 of the id.
std::string job_id_hash(std::string_view job_id);

// The body's 25 keys in their fixed order, from the job, its plan and its transcript's events.
OrderedJson job_diagnostics_body(const Job& job, const Plan& plan, const std::vector<TranscriptEvent>& events,
                                 std::string_view app_version);

// One upload attempt for an ended job: loads it (a job that has not ended sends nothing), reads
// its plan and last 5,000 events (either missing counts as empty) and posts the body through a
// curl child, looking only at curl's exit status. Answers the diagnostic line it wrote to
// standard error (without its "[job_diag] " tag), or none when it wrote nothing. Without a
// configured web API no process starts.
std::optional<std::string> upload_job_diagnostics(const JobStore& store, std::string_view job_id,
                                                  std::string_view app_version);

// The upload as a named background task that nobody waits for.
void spawn_job_diagnostics_upload(const JobStore& store, std::string_view job_id);

}  // namespace zorvik::jobs
