// The reply a remote channel sends its owner about a job after driving it: the answer itself
// when the job is done, else one line in the assistant's voice on how the job stands.
#pragma once

#include <string>

#include "core/jobs/job_record.h"

namespace zorvik::jobs {

// Depends on the record alone; never fails.
std::string job_progress_text(const Job& job);

}  // namespace zorvik::jobs
