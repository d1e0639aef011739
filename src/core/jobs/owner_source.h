// The owner's words that created a job, for everything that shows them to a model.
#pragma once

#include <string>

#include "base/error.h"
#include "core/jobs/job_record.h"

namespace zorvik::jobs {

// The goal of a job that carries no sealed source. A job whose owner's words are sealed on this
// device answers "unavailable": opening them is not available in this build, and the goal never
// stands in for them.
Result<std::string> job_source_text(const Job& job);

}  // namespace zorvik::jobs
