#include "core/jobs/owner_source.h"

namespace zorvik::jobs {

Result<std::string> job_source_text(const Job& job) {
  if (!job.authorizationSourceSha256 || !job.authorizationSourceSealed) return job.goal;
  return fail(
      tool_error_new("unavailable", "opening the owner's sealed words of a job is not available in this build"));
}

}  // namespace zorvik::jobs
